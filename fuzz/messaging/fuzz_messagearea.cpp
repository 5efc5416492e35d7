// A damaged message area and a short script of queue operations against it.
//
// Input: byte 0 gives the number of steps (up to 32), then two bytes per
// step, then the image: the header and the first slots of the area as a
// faulty or dying process could have left them (the rest of the area is
// zero). The steps are Enqueue, each form of Dequeue, ReceiveArguments on
// the first message of Tolvane's queue, a forced compaction, and a store of
// a stray value into the header or a link. Afterwards one message is queued
// for each process and that queue is drained.
//
// Checked here: no crash (the sanitizers), no queue walk without end (a
// drain that goes on longer than the area has slots traps, and a walk that
// never returns is the fuzzer's time-out), no message of this run taken
// twice within one drain, and the message queued at the end delivered.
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
// Argument words that mark the messages this run queued.
constexpr std::size_t kRunWord = 38;
constexpr std::size_t kCountWord = 39;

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
  // The drain going on: its queue and what it took of this run's messages.
  std::int32_t drainQueue = -1;
  std::set<std::int32_t> drained;

  CMessage Ours(std::int32_t to, std::int32_t from) {
    CMessage message;
    message.to = to;
    message.from = from;
    message.op = OpNoOp;
    message.SetArgInt(kRunWord, mark);
    message.SetArgInt(kCountWord, ++count);
    return message;
  }

  void EndDrain() {
    drainQueue = -1;
    drained.clear();
  }

  // One take of a drain of `queue`: none of this run's messages twice.
  void Took(std::int32_t queue, const CMessage& message) {
    if (queue != drainQueue) {
      EndDrain();
      drainQueue = queue;
    }
    if (message.ArgInt(kRunWord) != mark) return;
    if (!drained.insert(message.ArgInt(kCountWord)).second) __builtin_trap();
  }

  void Step(std::uint8_t code, std::uint8_t value) {
    const std::int32_t queue = value % 8;  // 5 to 7 are no queue
    CMessage message;
    bool taken = false;
    switch (code % 8) {
      case 0: {  // Enqueue, sometimes as a piece of a text
        CMessage ours = Ours(value & 7, (value >> 3) & 7);
        if (code & 0x80) ours.SetPieceHeader(code >> 3 & 0x0F, (code & 0x40) != 0, 0, 4);
        int result = area.Enqueue(ours, (value & 0x40) == 0);
        if (result < 0 || result > 2) __builtin_trap();
        if (result == 0) lastSerial = ours.serial;
        EndDrain();
        return;
      }
      case 1:
        taken = area.Dequeue(queue, message);
        break;
      case 2:
        taken = area.Dequeue(queue, (value >> 3) % 8, 0, message);
        break;
      case 3:
        taken = area.Dequeue(queue, AnySender, (code & 0x80) ? lastSerial : value, message);
        break;
      case 4: {
        const std::int32_t ops[] = {0, OpNoOp};
        taken = area.Dequeue(queue, Drovan, 0, 2, ops, message);
        break;
      }
      case 5: {  // a request with its text, as the request loop takes it
        EndDrain();
        if (!area.Dequeue(Tolvane, message)) return;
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
        EndDrain();
        area.Compact();
        return;
      case 7: {  // a stray store: a header word or the link of one of the first slots
        EndDrain();
        std::size_t word = (code >> 3) % (17 + kImageSlots);
        std::size_t at =
            word < 17 ? word * 4 : MessageAreaHeaderSize + (word - 17) * MessageSlotSize;
        std::int32_t stray = static_cast<std::int8_t>(value) * 102;
        std::memcpy(area.View() + at, &stray, sizeof stray);
        return;
      }
    }
    if (taken)
      Took(queue, message);
    else
      EndDrain();
  }

  // A message queued now, after whatever damage, is delivered by a drain of
  // its queue, once; the drain ends.
  void QueueAndDrain(std::int32_t queue) {
    CMessage last = Ours(queue, (queue + 1) % ProcessCount);
    if (area.Enqueue(last, true) != 0) __builtin_trap();
    EndDrain();
    int found = 0;
    CMessage message;
    std::size_t takes = 0;
    while (area.Dequeue(queue, message)) {
      if (++takes > kDrainLimit) __builtin_trap();
      Took(queue, message);
      if (message.ArgInt(kRunWord) == mark && message.ArgInt(kCountWord) == last.ArgInt(kCountWord))
        ++found;
    }
    if (found != 1) __builtin_trap();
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
  for (std::int32_t queue = 0; queue < ProcessCount; ++queue) run.QueueAndDrain(queue);
  return 0;
}
