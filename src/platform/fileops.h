// Moving, copying and deleting single files as Windows' MoveFileEx,
// CopyFile and DeleteFile do them, and the temporary file through which
// every new file is written, so that a failure never leaves a truncated
// file in place of a good one.
//
// The read-only attribute (no write bit for anyone) protects a file as it
// does on Windows: it is not deleted, and it is not replaced by a copy, a
// move or an unpacked file. Every call returns 0 or the errno of the
// failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/filetimes.h"

namespace tolvane {

// A new file with a unique hidden name in one directory, which becomes the
// file at its final path only through Commit. Until then the final path
// is untouched; a temporary file that is not committed is removed when the
// object goes. The name says which process owns it (temporaryfiles.h), so
// that one left by a killed process can be swept up later.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file beside `finalPath` (in the same directory, so that the
  // commit is a rename), open for writing, with `mode` less the umask.
  [[nodiscard]] int Create(const std::string& finalPath, mode_t mode = 0666);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file, reporting a failed close (a write that did not land).
  [[nodiscard]] int Close();
  // Closes the file when still open and renames it to its final path,
  // replacing what stood there.
  [[nodiscard]] int Commit();
  // Like Commit, but only where nothing stands at the final path: EEXIST
  // when something does, and the file stays as it was.
  [[nodiscard]] int CommitWhereNothingStands();
  // Closes and removes the file.
  void Discard();

 private:
  int fd_ = -1;
  std::string path_;
  std::string finalPath_;
};

// Writes all `size` bytes of `data` to `fd`, going on after short writes.
[[nodiscard]] int WriteAll(int fd, const void* data, std::size_t size);
// Writes all `size` bytes of `data` at `offset` of `fd`, its position
// unmoved, in slices of 256 KiB: on Linux one write of several MiB into the
// page cache costs many times what the same bytes cost in slices. 0 or the
// errno.
[[nodiscard]] int WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Copies the whole content of `from` (read from its current offset) to
// `to`, in the kernel where it can (copy_file_range). Gives up with
// ECANCELED once a stop is asked of the process (platform/stoprequest.h);
// the copies and moves built on it then leave nothing behind.
[[nodiscard]] int CopyFileData(int from, int to);

// MoveFileEx(REPLACE_EXISTING | COPY_ALLOWED): rename(), replacing an
// existing file; across file systems a regular file is copied with its
// times and mode and the source is then deleted. A directory moves only
// within its file system.
[[nodiscard]] int MoveFileReplacing(const std::string& source, const std::string& destination);

// CopyFile, overwriting: copies a regular file's content, last-write time
// and permission bits; an existing destination is replaced only when the
// copy is complete. Anything but a regular file is refused without waiting
// (EISDIR for a directory, EINVAL for a named pipe, socket or device).
[[nodiscard]] int CopyFileReplacing(const std::string& source, const std::string& destination);

// The bytes an unprivileged writer may still use on the file system of
// `directory` (statvfs' f_bavail): 0 and the count, or the errno.
[[nodiscard]] int FreeSpace(const std::string& directory, std::uint64_t& bytes);

// DeleteFile: unlink() of anything but a directory (EISDIR).
[[nodiscard]] int DeleteFileEntry(const std::string& path);

}  // namespace tolvane
