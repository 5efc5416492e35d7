/*
 * Cuts a text at its NULs in one forward pass, finding each start from the length of the view
 * before.
 */
#include "messaging/argumenttext.h"

namespace tolvane {

int SplitArgumentText(std::string_view text, std::span<std::string_view> strings) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) {
      std::size_t previousEnd = start + strings[i - 1].size();
      // For "ab" without a NUL, previousEnd is 2, the text's size, so 1 is returned.
      if (previousEnd >= text.size()) {
        for (std::size_t rest = i; rest < strings.size(); ++rest) strings[rest] = {};
        return static_cast<int>(i);
      }
      start = previousEnd + 1;  // past the NUL
    }
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    strings[i] = text.substr(start, end - start);
  }
  return 0;
}

}  // namespace tolvane
