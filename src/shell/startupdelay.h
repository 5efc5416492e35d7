// The "/DELAY:" option: seconds to wait before attaching the message area,
// so that a station can start Tolvane before its coordinator is up.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The command line as the system would give it: the arguments joined with
// blanks, program path first.
std::string JoinCommandLine(int argc, const char* const* argv);

// Removes every blank, takes the text in upper case and looks for
// "/DELAY:"; the number after the colon is read like atol (leading digits,
// none gives 0). A negative number means no delay, and a number too large
// for an int is held at the largest one. Returns 0 when the option is absent.
int ParseStartupDelay(std::string_view commandLine);

}  // namespace tolvane
