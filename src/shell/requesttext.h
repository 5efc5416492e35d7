// The argument text of a request, joined from its pieces in the message
// area: the one place where the shell gathers the texts it then splits and
// hands to the subsystems as plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// Waiting budget for the later pieces of a request's text.
inline constexpr int ArgumentWaitSeconds = 30;

struct GatheredText {
  int gathered = 0;  // what ReceiveArguments returned: 0 when the last piece was joined
  std::string text;  // the data joined, at most the buffer's capacity
  std::int32_t argCount = 0;
  std::uint8_t pieceCode = 0;
};

// Gathers the text that starts with `request` (already taken from the
// queue) into a buffer of `capacity` bytes.
GatheredText GatherRequestText(CMessageArea& area, CMessage& request, std::size_t capacity);

// Splits a gathered text into `strings`: 0 when it holds them all, else the
// code its unpacking line shows - the gathering's failure code, or the
// position of the first string the text does not reach.
int SplitGatheredText(int gathered, std::string_view text, std::span<std::string_view> strings);

}  // namespace tolvane
