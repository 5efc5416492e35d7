#include "messaging/receivearguments.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace tolvane {

namespace {

constexpr int kPollMs = 100;

void SleepMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// Whether a record starts a text of its own: pieces are numbered from 0,
// in seven bits, so a piece numbered 0 is a first piece unless the piece
// before it was numbered 127.
bool StartsAText(const CMessage& piece, int previousNumber) {
  return piece.PieceNumber() == 0 && previousNumber != 0x7F;
}

enum class Next { Piece, Broken, TimedOut };

// Waits for the next piece of the serial into `message`. A first piece of
// the same sender and serial is no piece of this text: it stays queued.
Next NextPiece(CMessageArea& area, CMessage& message, std::int32_t queue, std::int32_t sender,
               std::int32_t serial, long& budgetMs) {
  const int previousNumber = message.PieceNumber();
  const auto isPiece = [previousNumber](const CMessage& next) {
    return !StartsAText(next, previousNumber);
  };
  // A piece already queued is taken even when no time is left to wait.
  for (;;) {
    switch (area.DequeueIf(queue, sender, serial, isPiece, message)) {
      case CMessageArea::Taking::Taken:
        return Next::Piece;
      case CMessageArea::Taking::Refused:
        return Next::Broken;
      case CMessageArea::Taking::NoneFound:
        break;
    }
    if (budgetMs <= 0) return Next::TimedOut;
    // An area told to give up its waits (its process is stopping): the
    // text can no longer be whole, and what came is not carried out.
    if (area.WaitsInterrupted()) return Next::Broken;
    const long pause = std::min<long>(kPollMs, budgetMs);
    SleepMs(static_cast<int>(pause));
    budgetMs -= pause;
  }
}

}  // namespace

int ReceiveArguments(CMessageArea& area, CMessage& message, int timeLimitSeconds,
                     std::int32_t& argCount, std::uint8_t& pieceCode, char* buffer,
                     std::size_t bufferSize, std::size_t& length) {
  return ReceiveArguments(area, message, std::chrono::seconds(timeLimitSeconds), argCount,
                          pieceCode, buffer, bufferSize, length);
}

int ReceiveArguments(CMessageArea& area, CMessage& message, std::chrono::milliseconds timeLimit,
                     std::int32_t& argCount, std::uint8_t& pieceCode, char* buffer,
                     std::size_t bufferSize, std::size_t& length) {
  argCount = message.argCount;
  pieceCode = message.PieceCode();
  length = 0;
  if (buffer == nullptr) bufferSize = 0;
  long budgetMs = static_cast<long>(timeLimit.count());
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
  // A record that does not start a text is a piece of some other request.
  if (!StartsAText(message, -1)) return finish(ArgumentsBroken);
  for (;;) {
    std::size_t pieceLength = message.PieceLength();
    if (pieceLength > PieceDataCapacity || pieceLength > bufferSize - length) {
      // Take the rest of this text off the queue and drop it; without a
      // serial its pieces cannot be told from other requests.
      while (serial != 0 && !message.IsLastPiece() &&
             NextPiece(area, message, queue, sender, serial, budgetMs) == Next::Piece) {
      }
      return finish(ArgumentsTooLong);
    }
    if (pieceLength > 0) std::memcpy(buffer + length, message.PieceData(), pieceLength);
    length += pieceLength;
    if (message.IsLastPiece()) return finish(ArgumentsJoined);
    // Serial 0 is no serial: any record could pass for the next piece.
    if (serial == 0) return finish(ArgumentsBroken);
    switch (NextPiece(area, message, queue, sender, serial, budgetMs)) {
      case Next::Piece:
        break;
      case Next::Broken:
        return finish(ArgumentsBroken);
      case Next::TimedOut:
        return finish(ArgumentsTimedOut);
    }
  }
}

}  // namespace tolvane
