/*
 * Works out the station folder and keeps the process's choice behind a mutex. ChooseStationFolder
 * only computes a result; it takes effect once passed to SetStationFolder. Until then
 * CurrentStationFolder gives the executable's folder without looking at the option or the
 * environment.
 */
#include "platform/stationfolder.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/executablepath.h"

namespace tolvane {
namespace {

std::mutex stationLock;
std::optional<StationFolder> chosenStation;

std::filesystem::path Absolute(const std::string& name) {
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::absolute(name, ignored);
  // When absolute() fails it returns an empty path, and the name is kept as given. Normalising
  // works on the text alone: "/srv/a/../b" becomes "/srv/b" without consulting symbolic links.
  return path.empty() ? std::filesystem::path(name) : path.lexically_normal();
}

}  // namespace

StationFolder ChooseStationFolder(const std::optional<std::string>& option) {
  if (option) return {Absolute(*option), StationSource::Option};
  if (const char* named = std::getenv(kStationEnvironmentName); named != nullptr && *named != '\0')
    return {Absolute(named), StationSource::Environment};
  return {ExecutableDirectory(), StationSource::Executable};
}

std::string_view StationSourceText(StationSource source) {
  switch (source) {
    case StationSource::Option:
      return "--station";
    case StationSource::Environment:
      return kStationEnvironmentName;
    case StationSource::Executable:
      break;
  }
  return "the executable's folder";
}

void SetStationFolder(const StationFolder& station) {
  std::lock_guard<std::mutex> guard(stationLock);
  chosenStation = station;
}

StationFolder CurrentStationFolder() {
  {
    std::lock_guard<std::mutex> guard(stationLock);
    if (chosenStation) return *chosenStation;
  }
  return {ExecutableDirectory(), StationSource::Executable};
}

std::filesystem::path StationDirectory() {
  return CurrentStationFolder().path;
}

}  // namespace tolvane
