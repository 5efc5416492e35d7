/*
 * Finds the running program's file and folder by reading the link /proc/self/exe.
 */
#include "platform/executablepath.h"

#include <system_error>

namespace tolvane {

std::filesystem::path ExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A failed read gives an empty path instead of an exception.
  if (error) return {};
  return path;
}

std::filesystem::path ExecutableDirectory() {
  std::filesystem::path path = ExecutablePath();
  if (path.empty()) return {};
  return path.parent_path();
}

}  // namespace tolvane
