/*
 * Gathers a request's text into a buffer of the caller's size and keeps the gathering's code
 * beside it, so that a later split can pass on any code but 0 without reading the text.
 */
#include "shell/requesttext.h"

#include <vector>

#include "messaging/argumenttext.h"
#include "messaging/receivearguments.h"

namespace tolvane {

GatheredText GatherRequestText(CMessageArea& area, CMessage& request, std::size_t capacity) {
  GatheredText result;
  std::vector<char> buffer(capacity);
  std::size_t length = 0;
  result.gathered = ReceiveArguments(area, request, ArgumentWaitSeconds, result.argCount,
                                     result.pieceCode, buffer.data(), buffer.size(), length);
  // A reported length beyond the buffer is cut: capacity 100 and length 140 keep 100 bytes.
  result.text.assign(buffer.data(), length < buffer.size() ? length : buffer.size());
  return result;
}

int SplitGatheredText(int gathered, std::string_view text, std::span<std::string_view> strings) {
  return gathered != 0 ? gathered : SplitArgumentText(text, strings);
}

}  // namespace tolvane
