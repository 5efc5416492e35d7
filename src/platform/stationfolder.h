// The station folder: where the control file, the settings file and the
// log files of one station lie. An installed Tolvane is named its station
// with --station DIR or the environment variable TOLVANE_STATION; without
// either, the executable's folder is the station, as for a copy that lives
// beside its files. Start-up chooses the folder once; the rest of the
// process asks for it here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr const char* kStationEnvironmentName = "TOLVANE_STATION";

// Who named the station folder.
enum class StationSource { Executable, Option, Environment };

struct StationFolder {
  std::filesystem::path path;  // absolute
  StationSource source = StationSource::Executable;
};

// The folder named by the option when there is one, else by
// TOLVANE_STATION when it is set and not empty, else the executable's
// folder. A relative name is taken from the current folder.
StationFolder ChooseStationFolder(const std::optional<std::string>& option);

// How a person would name the source in a message: "the executable's
// folder", "--station", "TOLVANE_STATION".
std::string_view StationSourceText(StationSource source);

// The process's station folder: the one start-up has set, else the
// executable's folder.
void SetStationFolder(const StationFolder& station);
StationFolder CurrentStationFolder();
std::filesystem::path StationDirectory();

}  // namespace tolvane
