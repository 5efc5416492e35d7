// Joining an argument text that arrives as several records of one serial
// (the piece format of message.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/privateapi.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

inline constexpr int ArgumentsJoined = 0;
inline constexpr int ArgumentsTimedOut = 1;
inline constexpr int ArgumentsTooLong = 2;
inline constexpr int ArgumentsBroken = 3;

// Starts from the first piece, which the caller has taken from its queue
// and passes in `message`; later pieces (same receiver, sender and serial,
// any operation) are taken into the same record, polling every 100 ms
// within one budget of `timeLimitSeconds` for the whole reception.
// `argCount` and `pieceCode` come from the first piece; `buffer` gets the
// joined data and `length` its size (no NUL is added).
//
// 0: the last piece was joined. 1: the time ran out first; the buffer
// holds the pieces joined so far. 2: a piece claims more than 156 data
// bytes, or the text does not fit into `bufferSize`; nothing is copied past
// a record or the buffer, `length` counts the pieces joined before that one,
// and the rest of the serial's pieces are taken up to the last one (within
// the same budget) and discarded, so that they do not pass for requests
// (not for serial 0, whose pieces cannot be told from other records).
//
// 3: the text cannot be whole, and nothing of another request is taken:
// the record passed in is not numbered 0 (it is a later piece of some other
// text), or the text goes on under serial 0 (no serial: the next piece could
// not be told from another request), or the next record of the same sender
// and serial is numbered 0 (a new text; pieces wrap from 127 to 0) and stays
// queued, or the area's waits were interrupted (CMessageArea::InterruptWaits)
// while a later piece was awaited. `length` counts the data joined before.
YARROWBY_PRIVATE_API int ReceiveArguments(CMessageArea& area, CMessage& message,
                                          int timeLimitSeconds, std::int32_t& argCount,
                                          std::uint8_t& pieceCode, char* buffer,
                                          std::size_t bufferSize, std::size_t& length);
// The same with a budget in milliseconds (the library's time limits).
YARROWBY_PRIVATE_API int ReceiveArguments(CMessageArea& area, CMessage& message,
                                          std::chrono::milliseconds timeLimit,
                                          std::int32_t& argCount, std::uint8_t& pieceCode,
                                          char* buffer, std::size_t bufferSize,
                                          std::size_t& length);

}  // namespace tolvane
