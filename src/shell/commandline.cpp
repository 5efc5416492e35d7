#include "shell/commandline.h"

#include <string_view>

namespace tolvane {

const char* const TolvaneUsageText =
    "Usage: tolvane [--headless] [--station DIR] [/DELAY:SECONDS]\n"
    "\n"
    "Serves the requests that the station's coordinator queues for Tolvane in\n"
    "the message area: file transfers, zip archives, local file operations,\n"
    "mail and log control. Shows the operator's window when a display can be\n"
    "opened and the window is installed, and runs without it otherwise.\n"
    "\n"
    "  --headless       run without a window: message boxes go to standard\n"
    "                   error, log lines also to standard output\n"
    "  --station DIR    the station folder: Tolvane works there and reads\n"
    "                   TolvaneControlFile.txt and tolvane.conf from it\n"
    "                   (default: $TOLVANE_STATION, else the executable's folder)\n"
    "  /DELAY:SECONDS   wait this long before attaching the message area\n"
    "  --help           show this text and end\n"
    "  --version        show the version and end\n"
    "\n"
    "Environment:\n"
    "  TOLVANE_STATION     the station folder when --station is not given\n"
    "  YARROWBY_NAMESPACE  prefix of the station's named objects (default none)\n"
    "  NOTIFY_SOCKET       set by systemd: readiness is told once start-up is done\n"
    "\n"
    "Exit status:\n"
    "  0  after the EXIT way (SIGTERM, SIGINT, or EXIT in the window)\n"
    "  1  another copy serves the station, the station folder is missing, or\n"
    "     its control file cannot be used\n"
    "  2  wrong usage\n";

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  static constexpr std::string_view stationOption = "--station";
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
    } else if (argument == stationOption) {
      if (i + 1 >= argc || argv[i + 1] == nullptr || *argv[i + 1] == '\0') {
        line.problem = "--station wants a folder";
      } else {
        line.station = argv[++i];
      }
    } else if (argument.starts_with("--station=")) {
      line.station = std::string(argument.substr(stationOption.size() + 1));
      if (line.station->empty()) line.problem = "--station wants a folder";
    } else {
      line.delayLine.emplace_back(argument);
    }
  }
  return line;
}

}  // namespace tolvane
