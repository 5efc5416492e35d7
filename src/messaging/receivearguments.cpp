#include "messaging/receivearguments.h"

#include <time.h>

#include <cstring>

namespace tolvane {

namespace {

constexpr int kPollMs = 100;

void SleepMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// Waits for the next piece of the serial into `message`; false when the
// budget is used up first.
bool NextPiece(CMessageArea& area, CMessage& message, std::int32_t queue, std::int32_t sender,
               std::int32_t serial, long& budgetMs) {
  while (budgetMs > 0) {
    if (area.Dequeue(queue, sender, serial, message)) return true;
    SleepMs(kPollMs);
    budgetMs -= kPollMs;
  }
  return false;
}

}  // namespace

int ReceiveArguments(CMessageArea& area, CMessage& message, int timeLimitSeconds,
                     std::int32_t& argCount, std::uint8_t& pieceCode, char* buffer,
                     std::size_t bufferSize, std::size_t& length) {
  argCount = message.argCount;
  pieceCode = message.PieceCode();
  length = 0;
  if (buffer == nullptr) bufferSize = 0;
  long budgetMs = static_cast<long>(timeLimitSeconds) * 1000;
  // Kept aside: a Dequeue that finds nothing overwrites them in the record,
  // and the callers name the request's serial in their log lines.
  const std::int32_t queue = message.to;
  const std::int32_t sender = message.from;
  const std::int32_t serial = message.serial;
  auto finish = [&](int result) {
    message.to = queue;
    message.from = sender;
    message.serial = serial;
    return result;
  };
  for (;;) {
    std::size_t pieceLength = message.PieceLength();
    if (pieceLength > PieceDataCapacity || pieceLength > bufferSize - length) {
      // Take the rest of this text off the queue and drop it.
      while (!message.IsLastPiece() && NextPiece(area, message, queue, sender, serial, budgetMs)) {
      }
      return finish(ArgumentsTooLong);
    }
    if (pieceLength > 0) std::memcpy(buffer + length, message.PieceData(), pieceLength);
    length += pieceLength;
    if (message.IsLastPiece()) return finish(ArgumentsJoined);
    if (!NextPiece(area, message, queue, sender, serial, budgetMs))
      return finish(ArgumentsTimedOut);
  }
}

}  // namespace tolvane
