// The directory search of the file services: the entries of one directory
// whose names match a pattern with the wildcards '*' and '?', and what the
// search reports about each (type, Windows attribute bits, size, times).
// "." and ".." are entries like any other, as they are on Windows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/filetimes.h"

namespace tolvane {

// Windows attribute bits, as Linux stands in for them.
inline constexpr std::uint32_t FileAttributeReadOnly = 0x01;   // no write bit for anyone
inline constexpr std::uint32_t FileAttributeHidden = 0x02;     // name begins with '.'
inline constexpr std::uint32_t FileAttributeSystem = 0x04;     // never set on Linux
inline constexpr std::uint32_t FileAttributeDirectory = 0x10;  // S_ISDIR

// What the search reports about one entry.
struct FindData {
  std::string name;  // the entry's name, without its directory
  std::uint32_t attributes = 0;
  mode_t mode = 0;  // type and permission bits
  std::uint64_t size = 0;
  FileTimes times;

  bool IsDirectory() const { return (attributes & FileAttributeDirectory) != 0; }
  bool IsRegularFile() const;
  bool IsReadOnly() const { return (attributes & FileAttributeReadOnly) != 0; }
};

// Fills `data` for the entry at `path` (symbolic links followed; a link
// that leads nowhere is described as the link itself). The name is the
// final component of the path. False with errno set when there is no such
// entry. A trailing '/' and the root "/" are found.
[[nodiscard]] bool LookUpEntry(const std::string& path, FindData& data);

// The Windows attribute bits of an entry with this name and mode.
std::uint32_t AttributesFromMode(const std::string& name, mode_t mode);

// One directory search, as FindFirstFile starts it and FindNextFile goes
// on with it. The names are read when the search starts and handed out in
// byte order, so every run gives the same order and files created while
// the search runs are not met. Matching is case-sensitive (fnmatch); only
// '*' and '?' are wildcards, as on Windows: '[' and '\\' match themselves.
class DirectorySearch {
 public:
  DirectorySearch() = default;
  DirectorySearch(const DirectorySearch&) = delete;
  DirectorySearch& operator=(const DirectorySearch&) = delete;
  DirectorySearch(DirectorySearch&&) = default;
  DirectorySearch& operator=(DirectorySearch&&) = default;

  // Starts a search for `pattern`: a directory and a '/', then the name
  // pattern; a pattern without '/' searches the current directory. Reports
  // the first entry into `data`. False when the directory cannot be read
  // or nothing matches; the search is then closed.
  [[nodiscard]] bool Start(const std::string& pattern, FindData& data);
  // The next entry; false at the end, and the search is then closed.
  // Entries that vanished since the search started are passed over.
  [[nodiscard]] bool Next(FindData& data);
  void Close();
  bool IsOpen() const { return open_; }
  // How many names the open search matched, "." and ".." not counted.
  [[nodiscard]] std::size_t MatchCount() const;
  // The directory searched, with its trailing '/', or empty for the
  // current directory: the path of an entry found is Directory() + name.
  const std::string& Directory() const { return directory_; }

 private:
  bool open_ = false;
  std::string directory_;  // with its trailing '/', or empty for the current directory
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

}  // namespace tolvane
