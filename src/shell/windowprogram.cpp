/*
 * Decides from the environment and the file system whether a display can be expected and which
 * program would open the window. Both path lookups start from the running executable's folder, not
 * the current directory, and give an empty path or false when that folder is unknown.
 */
#include "shell/windowprogram.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/executablepath.h"

namespace tolvane {
namespace {

// A variable set to an empty string counts as not set.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The regular-file test is needed because a directory that may be searched also passes X_OK.
bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool WindowDisplayAvailable() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

std::filesystem::path FindWindowProgram(const std::filesystem::path& installedFolder) {
  std::filesystem::path folder = ExecutableDirectory();
  if (folder.empty()) return {};
  for (const std::filesystem::path& candidate :
       {folder / WindowProgramName,
        (folder / installedFolder / WindowProgramName).lexically_normal()})
    if (IsExecutableFile(candidate)) return candidate;
  return {};
}

bool RunsFromInstalledLayout(const std::filesystem::path& installedMarker) {
  std::filesystem::path folder = ExecutableDirectory();
  std::error_code ignored;
  return !folder.empty() && std::filesystem::is_regular_file(folder / installedMarker, ignored);
}

}  // namespace tolvane
