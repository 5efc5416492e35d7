// The writing side of the control file, used by the setup utility: turns
// the plain form (network lines in clear between "Network" and
// "EndNetwork") into the file Tolvane reads, with the network section
// encrypted under the key of the file's initial comment and checksummed.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::size_t ControlHexDigitsPerLine = 64;

// True with the file's text in `fileText`; false with a one-line reason in
// `error` when the plain form is not one Tolvane could read.
[[nodiscard]] bool EncryptControlPlainForm(std::string_view plainContent, std::string& fileText,
                                           std::string& error);

}  // namespace tolvane
