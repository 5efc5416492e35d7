// The tolvane command line. Options of its own (--headless, --station DIR,
// --stderr-file FILE, --help, --version) are taken out; everything else
// stays on the line that the "/DELAY:" option is looked for in, and the
// window's toolkit may read its own options from it. The value of an option
// is never searched for "/DELAY:".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> station;  // --station DIR or --station=DIR
  // --stderr-file FILE: where standard error goes once start-up is over.
  std::optional<std::string> stderrFile;
  // Wrong use (an option without its value): the text for standard error.
  std::string problem;
  // The program path and every argument that is not one of the above.
  std::vector<std::string> delayLine;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text of tolvane (its --help).
extern const char* const TolvaneUsageText;

}  // namespace tolvane
