/*
 * Finds directory entries by name pattern and reports their type, size, times and Windows
 * attribute bits. Start collects and sorts all matching names, then lets Next describe them one at
 * a time. Describe, which LookUpEntry uses too, queries an entry only when it is handed out, so
 * its details can be newer than the list of names. When Next has nothing left it closes the search
 * and clears its state.
 */
#include "platform/directorysearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

namespace tolvane {

namespace {

FileTime FromStatx(const statx_timestamp& stamp) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(stamp.tv_sec);
  time.tv_nsec = static_cast<long>(stamp.tv_nsec);
  return FileTimeFromTimespec(time);
}

bool Describe(const std::string& path, std::string name, FindData& data) {
  constexpr unsigned wanted =
      STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, wanted, &info) != 0) {
    // The second statx may overwrite errno; the caller is to see why the first one failed.
    int error = errno;
    // A link that leads nowhere is still an entry of the directory.
    if (error != ENOENT || statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, wanted, &info) != 0) {
      errno = error;
      return false;
    }
  }
  data.mode = static_cast<mode_t>(info.stx_mode);
  data.size = info.stx_size;
  data.times.lastWrite = FromStatx(info.stx_mtime);
  data.times.lastAccess = FromStatx(info.stx_atime);
  // Not every file system records a creation time; the returned mask tells, and the last write
  // stands in for it.
  data.times.creation =
      (info.stx_mask & STATX_BTIME) ? FromStatx(info.stx_btime) : data.times.lastWrite;
  data.attributes = AttributesFromMode(name, data.mode);
  data.name = std::move(name);
  return true;
}

}  // namespace

bool FindData::IsRegularFile() const {
  return S_ISREG(mode);
}

std::uint32_t AttributesFromMode(const std::string& name, mode_t mode) {
  std::uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= FileAttributeDirectory;
  // One write bit for owner, group or others is enough: 0444 is read-only, 0644 is not.
  if ((mode & 0222) == 0) attributes |= FileAttributeReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
    attributes |= FileAttributeHidden;
  }
  return attributes;
}

bool LookUpEntry(const std::string& path, FindData& data) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t separator = trimmed.find_last_of('/');
  // "/a/b/" gives the name "b". Describe still gets the path as passed in, so a trailing '/' after
  // a regular file fails.
  std::string name =
      separator == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(separator + 1);
  return Describe(path, std::move(name), data);
}

bool DirectorySearch::Start(const std::string& pattern, FindData& data) {
  Close();
  std::size_t separator = pattern.find_last_of('/');
  std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
  directory_ = pattern.substr(0, nameStart);
  std::string namePattern;
  for (char c : std::string_view(pattern).substr(nameStart)) {
    // fnmatch would read brackets as a character set and a backslash as an escape: "a[1]*" is
    // passed on as "a\[1\]*".
    if (c == '[' || c == ']' || c == '\\') namePattern.push_back('\\');
    namePattern.push_back(c);
  }

  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory_.empty() ? "." : directory_.c_str()),
                                          closedir);
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    // Without FNM_PERIOD among the flags, '*' also matches names that begin with a dot.
    if (fnmatch(namePattern.c_str(), entry->d_name, 0) == 0) names_.emplace_back(entry->d_name);
  }
  dir.reset();
  std::sort(names_.begin(), names_.end());
  open_ = true;
  return Next(data);
}

bool DirectorySearch::Next(FindData& data) {
  while (open_ && next_ < names_.size()) {
    // The position moves on before the entry is described, so one that fails is not tried again.
    const std::string& name = names_[next_++];
    if (Describe(directory_ + name, name, data)) return true;
  }
  Close();
  return false;
}

// Counts the whole list, including names already handed out; after Close it is 0.
std::size_t DirectorySearch::MatchCount() const {
  return static_cast<std::size_t>(
      std::count_if(names_.begin(), names_.end(),
                    [](const std::string& name) { return name != "." && name != ".."; }));
}

void DirectorySearch::Close() {
  open_ = false;
  directory_.clear();
  names_.clear();
  next_ = 0;
}

}  // namespace tolvane
