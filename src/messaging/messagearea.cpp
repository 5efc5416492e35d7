#include "messaging/messagearea.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvane {

namespace {

bool ValidProcess(std::int32_t id) { return id >= 0 && id < ProcessCount; }

}  // namespace

CMessageArea::CMessageArea(std::string processName)
    : processName_(std::move(processName)), processId_(static_cast<std::int32_t>(getpid())) {
  // Nothing can be done here when an object cannot be had: the area then
  // refuses to queue, and waits return false.
  for (std::int32_t p = 0; p < ProcessCount; ++p) (void)events_[p].Open(ProcessEventNames[p]);
  (void)mutex_.Open(MessageAreaMutexName);
  trace_ = std::getenv("TOLVANE_TRACE") != nullptr;
}

CMessageArea::~CMessageArea() = default;

int CMessageArea::Create(std::size_t size, const std::string& name) {
  if (IsAttached()) return 1;
  std::size_t rounded = (size + AllocationGranularity - 1) / AllocationGranularity;
  rounded *= AllocationGranularity;
  // The header's 32-bit offsets must reach the whole region.
  if (rounded == 0 || rounded > 0x40000000) return 2;
  switch (area_.CreateNew(SharedMemoryName(name), rounded)) {
    case SharedMemoryMapping::OpenResult::Ok: break;
    case SharedMemoryMapping::OpenResult::MapFailed: return 2;
    default: return 1;
  }
  areaName_ = name;
  creatorName_ = processName_;
  creatorId_ = processId_;
  ownId_ = Drovan;
  MessageAreaHeader* header = Header();
  header->attached[0] = 1;
  for (std::int32_t p = 1; p < ProcessCount; ++p) header->attached[p] = 0;
  return 0;
}

int CMessageArea::Attach(const std::string& name, std::int32_t processId) {
  if (IsAttached()) return 0;
  switch (area_.OpenExisting(SharedMemoryName(name),
                             MessageAreaHeaderSize + MessageSlotSize)) {
    case SharedMemoryMapping::OpenResult::Ok: break;
    case SharedMemoryMapping::OpenResult::MapFailed: return 2;
    default: return 1;
  }
  // The mapping's size is the object's own size, not what the header claims.
  areaName_ = name;
  ownId_ = processId;
  if (processId >= 1 && processId < ProcessCount) {
    NamedMutexLock lock(mutex_);
    Header()->attached[processId] = 1;
  }
  return 0;
}

void CMessageArea::InitializeHeader() {
  if (!IsAttached()) return;
  NamedMutexLock lock(mutex_);
  MessageAreaHeader* header = Header();
  for (QueuePointers& queue : header->queues) queue = {NoSlot, NoSlot};
  header->nextMessageSerial = FirstMessageSerial;
  header->startMsgs = static_cast<std::int32_t>(MessageAreaHeaderSize);
  header->nextFree = 0;
  header->maxMsg = static_cast<std::int32_t>(RegionSize());
}

std::int64_t CMessageArea::RegionSize() const {
  return static_cast<std::int64_t>(area_.size()) - static_cast<std::int64_t>(MessageAreaHeaderSize);
}

std::int32_t CMessageArea::RawLink(std::int32_t offset) const {
  std::int32_t link;
  std::memcpy(&link, Region() + offset, sizeof link);
  return link;
}

// Where the slots in use end: `nextFree`, within the region. A slot that
// does not lie wholly below it is not in use.
std::int64_t CMessageArea::InUseEnd() const {
  return std::clamp<std::int64_t>(Header()->nextFree, 0, RegionSize());
}

// The first slot of a queue, or -1.
std::int32_t CMessageArea::FirstSlot(std::int32_t queue, std::int64_t end) const {
  std::int32_t head = Header()->queues[queue].queueHead;
  return head >= 0 && head + static_cast<std::int64_t>(MessageSlotSize) <= end ? head : NoSlot;
}

// How far the links of a queue may lead. Appends go to `nextFree`, past
// every slot in use, and a compaction keeps the slots in their order: a
// sound link points past the slot that holds it, below `end`, and not past
// the queue's tail (the last slot). A tail that is no slot in use (-1 while
// a compaction is under way, or damage) sets no bound.
CMessageArea::WalkBounds CMessageArea::BoundsOf(std::int32_t queue, std::int64_t end) const {
  const std::int32_t tail = Header()->queues[queue].queueTail;
  if (tail >= 0 && tail + static_cast<std::int64_t>(MessageSlotSize) <= end) return {tail, tail};
  return {end - static_cast<std::int64_t>(MessageSlotSize), NoSlot};
}

// The slot after `at`, or -1. Any link but a sound one is damage and ends
// the links here (the next compaction makes that end for good); the walk
// goes on at the tail when that lies further on, since later messages are
// linked behind it. Offsets only grow, so every walk ends. Two comparisons
// per step, as a bounds check alone would take.
std::int32_t CMessageArea::NextSlot(std::int32_t at, const WalkBounds& bounds) const {
  const std::int32_t link = RawLink(at);
  if (link >= static_cast<std::int64_t>(at) + static_cast<std::int64_t>(MessageSlotSize) &&
      link <= bounds.limit)
    return link;
  return bounds.tail > at ? bounds.tail : NoSlot;
}

void CMessageArea::WriteLink(std::int32_t offset, std::int32_t link) {
  std::memcpy(Region() + offset, &link, sizeof link);
}

bool CMessageArea::HasRoom() const {
  const MessageAreaHeader* header = Header();
  std::int64_t maxMsg = std::min<std::int64_t>(header->maxMsg, RegionSize());
  std::int64_t nextFree = header->nextFree;
  // Strict, as the area has always been: the last byte of the region stays unused.
  return nextFree >= 0 && nextFree + static_cast<std::int64_t>(MessageSlotSize) < maxMsg;
}

// Whether a pointer names a slot that is not in use yet but may be once
// `nextFree` grows: -1 and other negative values never do.
bool CMessageArea::LiesAhead(std::int32_t offset, std::int64_t end) {
  return offset >= 0 && offset + static_cast<std::int64_t>(MessageSlotSize) > end;
}

// Whether a message can be linked behind the queue's tail as it stands: the
// queue is empty (no sound head, whatever its tail says) or runs by sound
// links from its head to a tail with nothing linked behind it. Anything else
// is what a writer killed halfway leaves, or other damage, and calls for a
// compaction first.
//
// So does, in any queue, a head or tail that lies ahead of `nextFree` or a
// head without a tail (whose links nothing but `nextFree` bounds), and a
// link of this queue that leads past its tail: the message about to land
// would wake it, and it would lead a walk into that message or past the
// ones before it. Checked here, before `nextFree` grows, damage loses at
// most what the walks could reach when it was made. Ten loads and a walk
// of this one queue.
bool CMessageArea::CanAppendTo(std::int32_t queue) const {
  const std::int64_t end = InUseEnd();
  for (const QueuePointers& pointers : Header()->queues)
    if (LiesAhead(pointers.queueHead, end) || LiesAhead(pointers.queueTail, end) ||
        (pointers.queueHead >= 0 && pointers.queueTail < 0))
      return false;
  const std::int32_t head = FirstSlot(queue, end);
  if (head == NoSlot) return true;
  const std::int32_t tail = Header()->queues[queue].queueTail;
  if (tail < head) return false;
  for (std::int32_t at = head; at != tail;) {
    const std::int32_t link = RawLink(at);
    if (link < static_cast<std::int64_t>(at) + static_cast<std::int64_t>(MessageSlotSize) ||
        link > tail)
      return false;
    at = link;
  }
  return RawLink(tail) == NoSlot;
}

// The record of a taken slot names "no process" as its sender. No one can
// queue such a message, so whatever leads to the slot later finds nothing
// to take there: a Dequeue drops it and looks further.
void CMessageArea::MarkTaken(std::int32_t offset) {
  const std::int32_t none = NoProcess;
  std::memcpy(Region() + offset + sizeof(std::int32_t) + offsetof(CMessage, from), &none,
              sizeof none);
  Stored();
}

// Once nothing leads to a slot any more, its own link is stale: cut, it
// takes a stray pointer at the slot nowhere (a walk goes on at the tail).
void CMessageArea::CutLink(std::int32_t offset) {
  if (RawLink(offset) == NoSlot) return;
  WriteLink(offset, NoSlot);
  Stored();
}

// With the mutex held, room checked and CanAppendTo(message.to). The stores
// come in an order that leaves, after any of them, a state that the next
// operation reads correctly or recognises as damage.
void CMessageArea::Append(const CMessage& message) {
  MessageAreaHeader* header = Header();
  const std::int32_t slot = header->nextFree;
  // Reserve first: a writer that dies before linking leaves a hole.
  header->nextFree = slot + static_cast<std::int32_t>(MessageSlotSize);
  Stored();
  WriteLink(slot, NoSlot);
  std::memcpy(Region() + slot + sizeof(std::int32_t), &message, MessageSize);
  Stored();
  QueuePointers& pointers = header->queues[message.to];
  if (FirstSlot(message.to, slot) != NoSlot) {
    // Linked behind the tail before the tail moves: in between, the tail
    // has a link behind it, which CanAppendTo refuses (and no walk goes
    // past a tail, so the half-queued message is not seen).
    WriteLink(pointers.queueTail, slot);
    Stored();
    pointers.queueTail = slot;
    Stored();
  } else {
    // The tail before the head: in between the queue still counts as empty.
    pointers.queueTail = slot;
    Stored();
    pointers.queueHead = slot;
    Stored();
  }
}

void CMessageArea::Trace(const char* what) const {
  const MessageAreaHeader* header = Header();
  std::fprintf(stderr, "\nQs %s: Dro=%d:%d  Len=%d:%d Ska=%d:%d Tol=%d:%d Qui=%d:%d", what,
               header->queues[0].queueHead, header->queues[0].queueTail,
               header->queues[1].queueHead, header->queues[1].queueTail,
               header->queues[2].queueHead, header->queues[2].queueTail,
               header->queues[3].queueHead, header->queues[3].queueTail,
               header->queues[4].queueHead, header->queues[4].queueTail);
}

void CMessageArea::Wake(std::int32_t receiver, std::int32_t sender, std::int32_t window) {
  events_[receiver].Set();
  // Window 0 is no window: the coordinator has not published one.
  if (receiver == Drovan && window != 0)
    poster_.Post(window, WindowDatagram{MessageQueuedWindowMessage, sender, 0});
}

// With the mutex held: rebuilds the region without holes. Every queue keeps
// its messages in order with their serials; every receiver of a message is
// woken again (noted in `wake` as receiver, sender pairs).
//
// The slots slide down in the order of their offsets, each copied into a
// hole before the one link or head that leads to it is turned there, so
// that after any single store every queued message is reachable exactly
// once and every link still points forward. While they move, the tails are
// -1 (a queue with a head and no tail), which the next operation takes for
// damage and mends by compacting again.
void CMessageArea::CompactLocked(std::vector<std::int32_t>& wake) {
  MessageAreaHeader* header = Header();
  header->startMsgs = static_cast<std::int32_t>(MessageAreaHeaderSize);
  Stored();
  header->maxMsg = static_cast<std::int32_t>(RegionSize());
  Stored();

  // Each queue as far as its links are sound.
  struct Slot {
    std::int32_t offset;
    std::int32_t queue;
    std::size_t index;  // position in its queue
  };
  std::vector<Slot> slots;
  std::array<std::vector<std::int32_t>, ProcessCount> queues;
  const std::int64_t inUse = InUseEnd();
  for (std::int32_t p = 0; p < ProcessCount; ++p) {
    const WalkBounds bounds = BoundsOf(p, inUse);
    for (std::int32_t at = FirstSlot(p, inUse); at != NoSlot; at = NextSlot(at, bounds)) {
      slots.push_back({at, p, queues[p].size()});
      queues[p].push_back(at);
    }
  }
  // A slot that overlaps one kept before it (two queues joined, or a link
  // into another slot's bytes) is left out of its queue, which goes on
  // behind it: what was queued there later overlaps nothing and is kept.
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.queue < b.queue;
  });
  // The position of each slot among the kept ones of its queue, -1 when it
  // is left out; and how many each queue keeps.
  std::array<std::vector<std::int32_t>, ProcessCount> rank;
  for (std::int32_t p = 0; p < ProcessCount; ++p) rank[p].assign(queues[p].size(), -1);
  std::array<std::int32_t, ProcessCount> kept{};
  std::int64_t end = 0;
  for (const Slot& slot : slots) {
    if (slot.offset < end) continue;
    end = slot.offset + static_cast<std::int64_t>(MessageSlotSize);
    rank[slot.queue][slot.index] = kept[slot.queue]++;
  }

  for (QueuePointers& pointers : header->queues)
    if (pointers.queueTail != NoSlot) {
      pointers.queueTail = NoSlot;
      Stored();
    }
  // Every queue ends at its last kept slot.
  for (std::int32_t p = 0; p < ProcessCount; ++p) {
    QueuePointers& pointers = header->queues[p];
    if (kept[p] == 0) {
      if (pointers.queueHead != NoSlot) {
        pointers.queueHead = NoSlot;
        Stored();
      }
      continue;
    }
    std::size_t last = queues[p].size() - 1;
    while (rank[p][last] < 0) --last;
    if (RawLink(queues[p][last]) != NoSlot) {
      WriteLink(queues[p][last], NoSlot);
      Stored();
    }
  }

  std::array<std::vector<std::int32_t>, ProcessCount> moved;
  for (std::int32_t p = 0; p < ProcessCount; ++p) moved[p].resize(kept[p]);
  std::int64_t free = 0;
  for (const Slot& slot : slots) {
    const std::int32_t position = rank[slot.queue][slot.index];
    if (position < 0) continue;
    std::int32_t to = slot.offset;
    // A slot lying less than a slot's size above `free` (only damage puts
    // one there) stays where it is.
    if (slot.offset >= free + static_cast<std::int64_t>(MessageSlotSize)) {
      to = static_cast<std::int32_t>(free);
      std::memcpy(Region() + to, Region() + slot.offset, MessageSlotSize);
      Stored();
    }
    // Then the one head or link that leads to it (also one that led there
    // only by way of the tail, or past a slot left out).
    if (position == 0) {
      if (header->queues[slot.queue].queueHead != to) {
        header->queues[slot.queue].queueHead = to;
        Stored();
      }
    } else if (std::int32_t before = moved[slot.queue][position - 1]; RawLink(before) != to) {
      WriteLink(before, to);
      Stored();
    }
    // The copy left behind can no longer be reached; marked and cut off,
    // it gives nothing even to a stray pointer.
    if (to != slot.offset) {
      MarkTaken(slot.offset);
      CutLink(slot.offset);
    }
    moved[slot.queue][position] = to;
    free = to + static_cast<std::int64_t>(MessageSlotSize);
    // The message was queued for this queue; a damaged `to` does not move it.
    CMessage message;
    std::memcpy(&message, Region() + to + sizeof(std::int32_t), MessageSize);
    if (message.to != slot.queue) {
      message.to = slot.queue;
      std::memcpy(Region() + to + sizeof(std::int32_t), &message, MessageSize);
      Stored();
    }
    wake.push_back(slot.queue);
    wake.push_back(message.from);
  }

  for (std::int32_t p = 0; p < ProcessCount; ++p)
    if (kept[p] > 0) {
      header->queues[p].queueTail = moved[p][kept[p] - 1];
      Stored();
    }
  header->nextFree = static_cast<std::int32_t>(free);
  Stored();
}

int CMessageArea::Enqueue(CMessage& message, bool assignSerial) {
  if (!ValidProcess(message.from) || !ValidProcess(message.to)) return 1;
  if (message.from == message.to) return 2;
  if (!IsAttached()) return 1;
  std::vector<std::int32_t> wake;  // filled only by a compaction
  std::int32_t window = 0;
  bool queued = false;
  {
    NamedMutexLock lock(mutex_);
    if (!lock.held()) return 1;
    if (trace_) Trace("before");
    if (!HasRoom() || !CanAppendTo(message.to)) CompactLocked(wake);
    MessageAreaHeader* header = Header();
    window = header->coordinatorWindow;
    // A compaction wakes every receiver again while the mutex is still held.
    for (std::size_t i = 0; i + 1 < wake.size(); i += 2) Wake(wake[i], wake[i + 1], window);
    if (HasRoom()) {
      if (assignSerial) {
        message.serial = header->nextMessageSerial;
        header->nextMessageSerial =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(message.serial) + 1u);
        Stored();
      }
      Append(message);
      queued = true;
      if (trace_) {
        std::fprintf(stderr, "\nQueued to=%s  from=%s  serial=%d",
                     tolvane::ProcessName(message.to).c_str(),
                     tolvane::ProcessName(message.from).c_str(), message.serial);
        Trace("after");
      }
    }
  }
  if (!queued) return 1;
  Wake(message.to, message.from, window);
  return 0;
}

bool CMessageArea::Dequeue(std::int32_t queue, CMessage& message) {
  const std::int32_t anyOp = 0;
  return Dequeue(queue, AnySender, 0, 1, &anyOp, message);
}

bool CMessageArea::Dequeue(std::int32_t queue, std::int32_t senderFilter,
                           std::int32_t serialFilter, CMessage& message) {
  const std::int32_t anyOp = 0;
  return Dequeue(queue, senderFilter, serialFilter, 1, &anyOp, message);
}

bool CMessageArea::Dequeue(std::int32_t queue, std::int32_t senderFilter,
                           std::int32_t serialFilter, std::int32_t op, CMessage& message) {
  const std::int32_t opArray[1] = {op};
  return Dequeue(queue, senderFilter, serialFilter, 1, opArray, message);
}

bool CMessageArea::Dequeue(std::int32_t queue, std::int32_t senderFilter,
                           std::int32_t serialFilter, std::int32_t opCount,
                           const std::int32_t* opArray, CMessage& message) {
  bool refused = false;
  return Take(queue, senderFilter, serialFilter, opCount, opArray, nullptr, message, refused);
}

CMessageArea::Taking CMessageArea::DequeueIf(std::int32_t queue, std::int32_t senderFilter,
                                             std::int32_t serialFilter,
                                             const std::function<bool(const CMessage&)>& accept,
                                             CMessage& message) {
  const std::int32_t anyOp = 0;
  bool refused = false;
  if (Take(queue, senderFilter, serialFilter, 1, &anyOp, &accept, message, refused))
    return Taking::Taken;
  return refused ? Taking::Refused : Taking::NoneFound;
}

bool CMessageArea::Take(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
                        std::int32_t opCount, const std::int32_t* opArray,
                        const std::function<bool(const CMessage&)>* accept, CMessage& message,
                        bool& refused) {
  bool taken = false;
  if (IsAttached() && ValidProcess(queue)) {
    NamedMutexLock lock(mutex_);
    if (lock.held()) {
      const bool anyOp = opCount == 1 && opArray && opArray[0] == 0;
      const bool takeFirst = senderFilter == AnySender && serialFilter == 0 && anyOp;
      MessageAreaHeader* header = Header();
      QueuePointers& pointers = header->queues[queue];
      // A message whose sender is "no process" can only be damage: it is
      // taken out of the way and the search goes on, so that a drain does
      // not stop short of the messages behind it.
      while (!taken) {
        const std::int64_t end = InUseEnd();
        const WalkBounds bounds = BoundsOf(queue, end);
        std::int32_t previous = NoSlot;
        std::int32_t found = FirstSlot(queue, end);
        if (!takeFirst) {
          for (; found != NoSlot; previous = found, found = NextSlot(found, bounds)) {
            CMessage candidate;
            std::memcpy(&candidate, Region() + found + sizeof(std::int32_t), MessageSize);
            bool matches = (serialFilter == 0 || candidate.serial == serialFilter) &&
                           (senderFilter == AnySender || candidate.from == senderFilter);
            if (matches && !anyOp) {
              matches = false;
              for (std::int32_t i = 0; opArray && i < opCount; ++i)
                if (candidate.op == opArray[i]) matches = true;
            }
            if (matches) break;
          }
        }
        if (found == NoSlot) break;
        if (accept) {
          CMessage candidate;
          std::memcpy(&candidate, Region() + found + sizeof(std::int32_t), MessageSize);
          if (!(*accept)(candidate)) {
            refused = true;
            break;
          }
        }
        {
          std::memcpy(&message, Region() + found + sizeof(std::int32_t), MessageSize);
          // Marked first: from here on the slot gives its message to no
          // one, whatever the header or a link says later, and a taker
          // that dies now loses only the message in hand.
          if (message.from != NoProcess) MarkTaken(found);
          const std::int32_t next = NextSlot(found, bounds);
          // The tail before the unlinking: a taker that dies in between leaves
          // a tail with a link behind it (the message past the tail is out of
          // reach, as it would be once taken), or a head without a tail;
          // CanAppendTo sees both. Links that ended early end at the
          // predecessor now.
          if (pointers.queueTail == found || next == NoSlot) {
            pointers.queueTail = previous;
            Stored();
          }
          if (previous == NoSlot)
            pointers.queueHead = next;
          else
            WriteLink(previous, next);
          Stored();
          // Then, once nothing leads to the slot, its own link and last
          // `nextFree`.
          CutLink(found);
          if (static_cast<std::int64_t>(found) + static_cast<std::int64_t>(MessageSlotSize) ==
              header->nextFree) {
            header->nextFree = found;
            Stored();
          }
          taken = message.from != NoProcess;
        }
      }
    }
  }
  if (!taken) {
    message.from = NoProcess;
    message.to = NoProcess;
    message.serial = 0;
  }
  return taken;
}

void CMessageArea::Compact() {
  if (!IsAttached()) return;
  std::vector<std::int32_t> wake;
  NamedMutexLock lock(mutex_);
  if (!lock.held()) return;
  CompactLocked(wake);
  for (std::size_t i = 0; i + 1 < wake.size(); i += 2)
    Wake(wake[i], wake[i + 1], Header()->coordinatorWindow);
}

namespace {

// Day of the week, 0 for Sunday (Sakamoto's method).
int Weekday(int year, int month, int day) {
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

// Day of the month of the n-th Sunday of a month (month 1 to 12).
int NthSunday(int year, int month, int n) {
  int first = 1 + (7 - Weekday(year, month, 1)) % 7;
  return first + 7 * (n - 1);
}

}  // namespace

std::int32_t CMessageArea::BuildStamp(const char* timestampText) {
  if (!timestampText) return 0;
  char weekday[8] = {};
  char monthName[8] = {};
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  if (std::sscanf(timestampText, "%7s %4s %d %d:%d:%d %d", weekday, monthName, &day, &hour,
                  &minute, &second, &year) != 7)
    return 0;
  const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* position = std::strlen(monthName) == 3 ? std::strstr(months, monthName) : nullptr;
  if (!position || (position - months) % 3 != 0) return 0;
  int month = static_cast<int>(position - months) / 3;
  if (day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || year < 1900 || year > 2100)
    return 0;
  // Every month counts as 31 days; wraps in 32 bits like the original arithmetic.
  std::uint32_t stamp = static_cast<std::uint32_t>(year - 2000) * 12u + month;
  stamp = stamp * 31u + static_cast<std::uint32_t>(day - 1);
  stamp = stamp * 24u + static_cast<std::uint32_t>(hour);
  stamp = stamp * 60u + static_cast<std::uint32_t>(minute);
  stamp = stamp * 60u + static_cast<std::uint32_t>(second);
  // Summer time: from 02:00 on the second Sunday of March to 02:00 on the
  // first Sunday of November.
  auto key = [](int m, int d, int h) { return (m * 32 + d) * 24 + h; };
  int now = key(month + 1, day, hour);
  if (now >= key(3, NthSunday(year, 3, 2), 2) && now < key(11, NthSunday(year, 11, 1), 2))
    stamp -= 3600u;
  return static_cast<std::int32_t>(stamp);
}

std::int32_t CMessageArea::BuildStamp() const {
  // __DATE__ is "Dec 16 2013", __TIME__ "12:31:43"; the weekday is skipped.
  static const std::string text = std::string("Day ") + std::string(__DATE__).substr(0, 6) +
                                  " " + __TIME__ + " " + std::string(__DATE__).substr(7);
  return BuildStamp(text.c_str());
}

bool CMessageArea::WaitForMessage() {
  return ValidProcess(ownId_) && events_[ownId_].Wait();
}

bool CMessageArea::WaitForMessage(int timeLimitMs) {
  return ValidProcess(ownId_) && events_[ownId_].Wait(timeLimitMs);
}

void CMessageArea::WakeProcess(std::int32_t processId) {
  if (ValidProcess(processId)) events_[processId].Set();
}

MessageAreaHeader CMessageArea::HeaderCopy() {
  MessageAreaHeader copy{};
  if (!IsAttached()) return copy;
  NamedMutexLock lock(mutex_);
  std::memcpy(&copy, Header(), sizeof copy);
  return copy;
}

std::vector<QueuedMessage> CMessageArea::ListQueue(std::int32_t queue) {
  std::vector<QueuedMessage> list;
  if (!IsAttached() || !ValidProcess(queue)) return list;
  NamedMutexLock lock(mutex_);
  const std::int64_t end = InUseEnd();
  const WalkBounds bounds = BoundsOf(queue, end);
  for (std::int32_t at = FirstSlot(queue, end); at != NoSlot; at = NextSlot(at, bounds)) {
    QueuedMessage entry{};
    entry.offset = at;
    entry.link = RawLink(at);
    std::memcpy(&entry.message, Region() + at + sizeof(std::int32_t), MessageSize);
    list.push_back(entry);
  }
  return list;
}

void CMessageArea::SetCoordinatorWindow(std::int32_t window) {
  if (!IsAttached()) return;
  NamedMutexLock lock(mutex_);
  Header()->coordinatorWindow = window;
}

void CMessageArea::SetAttached(std::int32_t processId, bool attached) {
  if (!IsAttached() || !ValidProcess(processId)) return;
  NamedMutexLock lock(mutex_);
  Header()->attached[processId] = attached ? 1 : 0;
}

void CMessageArea::RemoveNamedObjects(const std::string& name) {
  SharedMemoryMapping::Remove(SharedMemoryName(name));
  NamedMutex::Remove(MessageAreaMutexName);
  for (const char* event : ProcessEventNames) NamedEvent::Remove(event);
}

}  // namespace tolvane
