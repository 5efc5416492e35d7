/*
 * Builds and splits path text, and asks the file system only for the directory test. The functions
 * that lengthen a path check the capacity before writing, so a refusal changes nothing.
 */
#include "platform/filepaths.h"

#include <sys/stat.h>

namespace tolvane {

bool PathAddBackslash(std::string& path, std::size_t capacity) {
  if (path.empty() || path.back() == '/') return path.size() <= capacity;
  if (path.size() + 1 > capacity) return false;
  path.push_back('/');
  return true;
}

bool JoinPath(std::string_view first, std::string_view second, std::size_t capacity,
              std::string& out) {
  // Subtracting after the first test cannot wrap, whereas adding the two sizes could.
  if (first.size() > capacity || second.size() > capacity - first.size()) return false;
  out.assign(first);
  out.append(second);
  return true;
}

std::string_view PathFindFileName(std::string_view path) {
  std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return path;
  return path.substr(separator + 1);
}

bool PathIsDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tolvane
