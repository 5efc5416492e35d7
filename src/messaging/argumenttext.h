// Cutting a gathered argument text into its NUL-ended strings.
#pragma once

#include <span>
#include <string_view>

#include "common/privateapi.h"

namespace tolvane {

// Fills strings[0..n-1] (n = strings.size()) with views into `text`: string
// 0 starts at the first byte, each further one right after the NUL that ends
// the one before it; a view holds its string without the NUL. Returns i
// when the text ends before the NUL that ends string i-1 (1 <= i < n),
// otherwise 0. A string that starts exactly at the end of the text is empty;
// the last string ends at its NUL or at the end of the text. Never reads
// past the text.
YARROWBY_PRIVATE_API int SplitArgumentText(std::string_view text,
                                           std::span<std::string_view> strings);

}  // namespace tolvane
