// A damaged message area and a short script of queue operations against it.
//
// Input: byte 0 gives the number of steps (up to 32), then two bytes per
// step, then the image: the header and the first slots of the area as a
// faulty or dying process could have left them (the rest of the area is
// zero). The steps are Enqueue, each form of Dequeue, ReceiveArguments on
// the first message of Tolvane's queue, a forced compaction, and a stray
// store into the header, a link, or all ten queue pointers at once - also
// pointing back at slots whose messages were taken, or ahead of nextFree.
// Afterwards two messages are queued for each process, in turns, and every
// queue is drained.
//
// Checked here: no crash (the sanitizers), no queue walk without end (a
// drain that goes on longer than the area has slots traps, and a walk that
// never returns is the fuzzer's time-out), no message of this run taken
// twice in the whole run, whatever the stray stores said (one whose words a
// stray store changed is no longer told apart, and counts as lost), and the messages
// queued at the end, after the last stray store, delivered once each and
// in order by their own queue.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "messaging/receivearguments.h"

namespace {

using namespace tolvane;

constexpr std::size_t kMaxSteps = 32;
constexpr std::size_t kImageSlots = 16;
constexpr std::size_t kMaxImage = MessageAreaHeaderSize + kImageSlots * MessageSlotSize;
constexpr std::size_t kDrainLimit = 65536 / MessageSlotSize + 8;
// Argument words that mark the messages this run queued: the run, the
// message's count, and the count's complement far from it. A stray store
// may land in a message's words; the complement tells such a message from
// the one whose count it now shows (a stray value is a multiple of 102, and
// no such pair is a number and its complement), and it counts as lost.
constexpr std::size_t kRunWord = 38;
constexpr std::size_t kCountWord = 39;
constexpr std::size_t kCheckWord = 20;

void RemoveObjects() {
  CMessageArea::RemoveNamedObjects(MessageAreaName);
}

CMessageArea& Area() {
  static CMessageArea* area = [] {
    std::string prefix = "fuzz" + std::to_string(getpid()) + "_";
    setenv("YARROWBY_NAMESPACE", prefix.c_str(), 1);
    RemoveObjects();
    auto* made = new CMessageArea("Drovan");
    if (made->Create(65536, MessageAreaName) != 0) abort();
    atexit(RemoveObjects);
    return made;
  }();
  return *area;
}

// A number for this input, so that no image can carry copies of the
// messages the run queues.
std::int32_t RunMark(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return static_cast<std::int32_t>(hash | 1u);
}

struct Run {
  Run(CMessageArea& area, std::int32_t mark) : area(area), mark(mark) {}
  CMessageArea& area;
  std::int32_t mark;
  std::int32_t count = 0;
  std::int32_t lastSerial = 0;
  // What was taken of this run's messages, by count.
  std::set<std::int32_t> taken;

  CMessage Ours(std::int32_t to, std::int32_t from) {
    CMessage message;
    message.to = to;
    message.from = from;
    message.op = OpNoOp;
    message.SetArgInt(kRunWord, mark);
    message.SetArgInt(kCountWord, ++count);
    message.SetArgInt(kCheckWord, ~count);
    return message;
  }

  static bool Whole(const CMessage& message) {
    return message.ArgInt(kCheckWord) == ~message.ArgInt(kCountWord);
  }

  // One take: none of this run's messages twice, from any queue.
  void Took(const CMessage& message) {
    if (message.ArgInt(kRunWord) != mark || !Whole(message)) return;
    if (!taken.insert(message.ArgInt(kCountWord)).second) __builtin_trap();
  }

  void Step(std::uint8_t code, std::uint8_t value) {
    const std::int32_t queue = value % 8;  // 5 to 7 are no queue
    CMessage message;
    bool got = false;
    switch (code % 8) {
      case 0: {  // Enqueue, sometimes as a piece of a text
        CMessage ours = Ours(value & 7, (value >> 3) & 7);
        if (code & 0x80) ours.SetPieceHeader(code >> 3 & 0x0F, (code & 0x40) != 0, 0, 4);
        int result = area.Enqueue(ours, (value & 0x40) == 0);
        if (result < 0 || result > 2) __builtin_trap();
        if (result == 0) lastSerial = ours.serial;
        return;
      }
      case 1:
        got = area.Dequeue(queue, message);
        break;
      case 2:
        got = area.Dequeue(queue, (value >> 3) % 8, 0, message);
        break;
      case 3:
        got = area.Dequeue(queue, AnySender, (code & 0x80) ? lastSerial : value, message);
        break;
      case 4: {
        const std::int32_t ops[] = {0, OpNoOp};
        got = area.Dequeue(queue, Drovan, 0, 2, ops, message);
        break;
      }
      case 5: {  // a request with its text, as the request loop takes it
        if (!area.Dequeue(Tolvane, message)) return;
        Took(message);
        char buffer[555];
        std::int32_t argCount = 0;
        std::uint8_t pieceCode = 0;
        std::size_t length = 0;
        int result = ReceiveArguments(area, message, 0, argCount, pieceCode, buffer,
                                      (code & 0x80) ? 40 : sizeof buffer, length);
        if (result < 0 || result > 3 || length > sizeof buffer) __builtin_trap();
        return;
      }
      case 6:
        area.Compact();
        return;
      case 7: {  // a stray store: a header word, the link of one of the first
                 // 14 slots, or all ten queue pointers; at half slots, so
                 // also at slots whose messages were taken
        const std::size_t word = code >> 3;
        const std::int32_t stray = static_cast<std::int8_t>(value) * 102;
        if (word == 31) {
          auto* header = reinterpret_cast<MessageAreaHeader*>(area.View());
          for (QueuePointers& pointers : header->queues) pointers = {stray, stray};
          return;
        }
        std::size_t at =
            word < 17 ? word * 4 : MessageAreaHeaderSize + (word - 17) * MessageSlotSize;
        std::memcpy(area.View() + at, &stray, sizeof stray);
        return;
      }
    }
    if (got) Took(message);
  }

  // Two messages queued for every queue now, in turns, after whatever
  // damage: a drain of each queue delivers both, once and in order; every
  // drain ends.
  void QueueAndDrainAll() {
    std::int32_t last[ProcessCount][2];
    for (int turn = 0; turn < 2; ++turn)
      for (std::int32_t queue = 0; queue < ProcessCount; ++queue) {
        CMessage ours = Ours(queue, (queue + 1) % ProcessCount);
        if (area.Enqueue(ours, true) != 0) __builtin_trap();
        last[queue][turn] = ours.ArgInt(kCountWord);
      }
    for (std::int32_t queue = 0; queue < ProcessCount; ++queue) {
      int found = 0;
      CMessage message;
      std::size_t takes = 0;
      while (area.Dequeue(queue, message)) {
        if (++takes > kDrainLimit) __builtin_trap();
        Took(message);
        if (message.ArgInt(kRunWord) != mark || !Run::Whole(message)) continue;
        const std::int32_t count = message.ArgInt(kCountWord);
        if (found < 2 && count == last[queue][found])
          ++found;
        else if (count == last[queue][0] || count == last[queue][1])
          __builtin_trap();  // out of order
      }
      if (found != 2) __builtin_trap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  CMessageArea& area = Area();
  std::size_t steps = data[0] % (kMaxSteps + 1);
  if (size < 1 + 2 * steps) return 0;
  const std::uint8_t* script = data + 1;
  const std::uint8_t* image = script + 2 * steps;
  std::size_t imageSize = std::min(size - 1 - 2 * steps, kMaxImage);

  std::memset(area.View(), 0, area.MappingSize());
  std::memcpy(area.View(), image, imageSize);

  Run run(area, RunMark(data, size));
  for (std::size_t i = 0; i < steps; ++i) run.Step(script[2 * i], script[2 * i + 1]);
  run.QueueAndDrainAll();
  return 0;
}
