/*
 * Joins a request's pieces in a stack buffer and copies them into the caller's string.
 */
#include "files/filerequest.h"

#include <cstdint>

#include "files/compressfiles.h"
#include "messaging/receivearguments.h"

namespace tolvane {

int GatherFileRequestText(CMessageArea& area, CMessage& message, std::string& text) {
  char buffer[FileRequestTextCapacity];
  std::int32_t argCount = 0;
  std::uint8_t pieceCode = 0;
  std::size_t length = 0;
  int result = ReceiveArguments(area, message, FileRequestTimeLimitSeconds, argCount, pieceCode,
                                buffer, sizeof buffer, length);
  // Copies at most the buffer's size, even if the length reported is larger; text is replaced
  // whatever the result.
  text.assign(buffer, length < sizeof buffer ? length : sizeof buffer);
  return result;
}

}  // namespace tolvane
