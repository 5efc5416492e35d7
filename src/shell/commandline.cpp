/*
 * Turns argv into a CommandLine and holds the text of --help. ParseCommandLine goes through the
 * arguments once, from left to right: flags set a bool, options with a value go to
 * TakeValueOption, which may move the index on, and what is left over is kept in its order in
 * delayLine. Nothing is printed and the program is not ended here; a missing value is only noted
 * in `problem`, which the caller has to look at before it uses the rest.
 */
#include "shell/commandline.h"

#include <string_view>

namespace tolvane {

const char* const TolvaneUsageText =
    "Usage: tolvane [--headless] [--station DIR] [--stderr-file FILE] [/DELAY:SECONDS]\n"
    "\n"
    "Serves the requests that the station's coordinator queues for Tolvane in\n"
    "the message area: file transfers, zip archives, local file operations,\n"
    "mail and log control. Shows the operator's window when a display can be\n"
    "opened and the window is installed, and runs without it otherwise.\n"
    "\n"
    "  --headless          run without a window: message boxes go to standard\n"
    "                      error, log lines also to standard output\n"
    "  --station DIR       the station folder: Tolvane works there and reads\n"
    "                      TolvaneControlFile.txt and tolvane.conf from it\n"
    "                      (default: $TOLVANE_STATION; without it, a copy run\n"
    "                      from a folder of its own takes that folder, while an\n"
    "                      installed tolvane asks for the station to be named)\n"
    "  --stderr-file FILE  once start-up is over, append standard error to FILE\n"
    "                      (a relative name is taken from the station folder)\n"
    "  /DELAY:SECONDS      wait this long before attaching the message area\n"
    "  --help              show this text and end\n"
    "  --version           show the version and end\n"
    "\n"
    "Environment:\n"
    "  TOLVANE_STATION     the station folder when --station is not given\n"
    "  YARROWBY_NAMESPACE  prefix of the station's named objects (default none)\n"
    "  NOTIFY_SOCKET       set by systemd: readiness and status are told, and a\n"
    "                      message area that is not there yet is waited for\n"
    "\n"
    "Exit status:\n"
    "  0  after the EXIT way (SIGTERM, SIGINT, or EXIT in the window)\n"
    "  1  another copy serves the station, the station folder is missing, or\n"
    "     its control file cannot be used\n"
    "  2  wrong usage\n";

namespace {

// An option with a value: "--name VALUE" or "--name=VALUE". True when
// argv[i] is the option; then `value` holds the value (i moved past it), or
// `problem` says that it is missing.
bool TakeValueOption(std::string_view name, std::string_view what, int argc,
                     const char* const* argv, int& i, std::optional<std::string>& value,
                     std::string& problem) {
  // A null entry counts as an empty argument, because a string_view must not be made from a null
  // pointer.
  std::string_view argument = argv[i] != nullptr ? argv[i] : "";
  if (argument == name) {
    // An empty next argument counts as a missing value. i then stays on the option, so the
    // caller's loop meets the empty argument in its next pass.
    if (i + 1 >= argc || argv[i + 1] == nullptr || *argv[i + 1] == '\0') {
      problem = std::string(name) + " wants " + std::string(what);
    } else {
      // Moving i keeps the value off delayLine: after "--station work" the caller's loop goes on
      // behind "work".
      value = argv[++i];
    }
    return true;
  }
  // The size test comes first so that the character after the name exists. The '=' test keeps
  // "--stationary=x" from passing as "--station".
  if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
    value = std::string(argument.substr(name.size() + 1));
    // After "--station=" the value is present but empty, with `problem` set beside it.
    if (value->empty()) problem = std::string(name) + " wants " + std::string(what);
    return true;
  }
  return false;
}

}  // namespace

// When an option is given twice, the last value wins, but a `problem` once set is not cleared by a
// later good value.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 0; i < argc; ++i) {
    std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    if (i == 0) {
      line.delayLine.emplace_back(argument);
    } else if (argument == "--headless") {
      line.headless = true;
    } else if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--version") {
      line.version = true;
    } else if (!TakeValueOption("--station", "a folder", argc, argv, i, line.station,
                                line.problem) &&
               !TakeValueOption("--stderr-file", "a file", argc, argv, i, line.stderrFile,
                                line.problem)) {
      // Reached only when both calls above returned false, so an unknown option such as "--foo"
      // lands here too, without a `problem`.
      line.delayLine.emplace_back(argument);
    }
  }
  return line;
}

}  // namespace tolvane
