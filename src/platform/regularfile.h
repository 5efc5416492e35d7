// Opening a file for reading without ever waiting. A named pipe where a file
// is expected makes open() wait for a writer that may never come, and a
// device like /dev/zero never ends; neither is a file Tolvane or its tools
// have any business reading. So every file opened for reading is opened
// through here, and only a regular file is opened.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane {

// Opens `path` (symbolic links followed) for reading when it is a regular
// file, without waiting at any step: the open itself does not block
// (O_NONBLOCK, cleared again once the file is known to be regular, so that
// reads behave as usual). Returns 0 with the descriptor in `fd` (and the
// file's status in `info` when given), or the errno of the failure:
// EISDIR for a directory, EINVAL for anything else that is not a regular
// file (a named pipe, a socket, a device).
[[nodiscard]] int OpenRegularFile(const std::string& path, int& fd, struct stat* info = nullptr);

// Opens `path` (symbolic links followed) for appending when it is a
// regular file, creating it (mode 0666 less the umask) when missing,
// without waiting at any step: a named pipe nobody reads would hold an open
// for writing for good. Returns 0 with the descriptor in `fd`, or the
// errno of the failure: EISDIR for a directory, EINVAL for anything else
// that is not a regular file (a named pipe, a socket, a device).
[[nodiscard]] int OpenRegularFileForAppend(const std::string& path, int& fd);

// The descriptor of an open file, closed when the object goes.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // OpenRegularFile into this object, closing what it held before.
  [[nodiscard]] int Open(const std::string& path, struct stat* info = nullptr);
  int fd() const { return fd_; }
  // Gives the descriptor up to the caller, who then closes it.
  int Release();

 private:
  int fd_ = -1;
};

// Reads up to `size` bytes at `offset` of an open file without moving its
// position, going on after interruptions and short reads. `done` counts
// what was read: less than `size` only at the end of the file. False on an
// error of the system.
[[nodiscard]] bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
                          std::size_t& done);
// The same, true only when all `size` bytes were read.
[[nodiscard]] bool ReadFullyAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// The words for an error of OpenRegularFile in a message: "not a regular
// file" for EINVAL, the system's text otherwise.
std::string OpenFailureText(int error);

}  // namespace tolvane
