/*
 * Joins the arguments into one line and reads the delay out of it. Since blanks and case are
 * dropped before the search, the option is found even when it was spread over several arguments.
 */
#include "shell/startupdelay.h"

#include <cctype>
#include <climits>

namespace tolvane {

std::string JoinCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    if (argv[i] != nullptr) line += argv[i];
  }
  return line;
}

int ParseStartupDelay(std::string_view commandLine) {
  std::string squeezed;
  squeezed.reserve(commandLine.size());
  for (char c : commandLine) {
    // Digits on both sides of a blank also join: "/delay: 5 10" becomes "/DELAY:510" and gives
    // 510.
    if (c == ' ') continue;
    squeezed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view option = "/DELAY:";
  // The first match counts, and it may lie anywhere in the line, the program path included.
  std::size_t at = squeezed.find(option);
  if (at == std::string::npos) return 0;

  // atol: optional white space and sign, then the leading digits.
  std::size_t i = at + option.size();
  while (i < squeezed.size() && std::isspace(static_cast<unsigned char>(squeezed[i]))) ++i;
  bool negative = false;
  if (i < squeezed.size() && (squeezed[i] == '+' || squeezed[i] == '-')) {
    negative = squeezed[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < squeezed.size() && std::isdigit(static_cast<unsigned char>(squeezed[i])); ++i) {
    value = value * 10 + (squeezed[i] - '0');
    // Held at each digit, so the next multiplication by 10 cannot overflow long long however many
    // digits follow.
    if (value > INT_MAX) value = INT_MAX;
  }
  if (negative) return 0;  // a negative count of seconds waits for nothing
  return static_cast<int>(value);
}

}  // namespace tolvane
