#include "platform/fileops.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/regularfile.h"
#include "platform/stoprequest.h"
#include "platform/temporaryfiles.h"

namespace tolvane {

namespace {

bool IsReadOnlyMode(mode_t mode) {
  return (mode & 0222) == 0;
}

// Whether an existing `destination` may be replaced by `source` (described
// by `sourceInfo`); 0 also when there is no destination.
int CheckReplaceable(const struct stat& sourceInfo, const std::string& destination) {
  struct stat info {};
  if (stat(destination.c_str(), &info) != 0) return 0;
  if (info.st_dev == sourceInfo.st_dev && info.st_ino == sourceInfo.st_ino) return EINVAL;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (IsReadOnlyMode(info.st_mode)) return EACCES;
  return 0;
}

// Copies the regular file `source` to `destination` through a temporary
// file; the copy keeps the permission bits and the last-write time, and
// the last-access time too when `keepAccessTime`. What stands at the
// destination is looked at only when something does, once the copy is
// made; it is replaced only where CheckReplaceable allows.
int CopyRegularFile(int sourceFd, const struct stat& sourceInfo, const std::string& destination,
                    bool keepAccessTime) {
  TemporaryFile copy;
  if (int error = copy.Create(destination, 0600)) return error;
  if (int error = CopyFileData(sourceFd, copy.fd())) return error;
  timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
  if (!keepAccessTime) times[0].tv_nsec = UTIME_NOW;
  if (futimens(copy.fd(), times) != 0) return errno;
  if (fchmod(copy.fd(), sourceInfo.st_mode & 0777) != 0) return errno;
  int placed = copy.CommitWhereNothingStands();
  if (placed != EEXIST) return placed;
  if (int error = CheckReplaceable(sourceInfo, destination)) return error;
  return copy.Commit();
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  Discard();
}

int TemporaryFile::Create(const std::string& finalPath, mode_t mode) {
  Discard();
  std::size_t separator = finalPath.find_last_of('/');
  std::string directory =
      separator == std::string::npos ? std::string() : finalPath.substr(0, separator + 1);
  if (int error = CreateTemporaryFile(directory, mode, path_, fd_)) return error;
  finalPath_ = finalPath;
  return 0;
}

int TemporaryFile::Close() {
  if (fd_ < 0) return 0;
  int result = close(fd_);
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

int TemporaryFile::Commit() {
  if (path_.empty()) return EBADF;
  if (int error = Close()) return error;
  if (rename(path_.c_str(), finalPath_.c_str()) != 0) return errno;
  path_.clear();
  return 0;
}

int TemporaryFile::CommitWhereNothingStands() {
  if (path_.empty()) return EBADF;
  if (int error = Close()) return error;
  if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath_.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot rename so is asked first.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat info {};
    if (lstat(finalPath_.c_str(), &info) == 0) return EEXIST;
    return Commit();
  }
  path_.clear();
  return 0;
}

void TemporaryFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  constexpr std::size_t slice = std::size_t{256} << 10;
  const char* bytes = static_cast<const char*>(data);
  for (std::size_t at = 0; at < size;) {
    ssize_t written =
        pwrite(fd, bytes + at, std::min(slice, size - at), static_cast<off_t>(offset + at));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += static_cast<std::size_t>(written);
  }
  return 0;
}

int CopyFileData(int from, int to) {
  // Slices small enough that a stop asked of the process is seen within a
  // fraction of a second however large the file.
  constexpr std::size_t chunk = 64 << 20;
  bool inKernel = true;
  while (inKernel) {
    if (StopRequested()) return ECANCELED;
    ssize_t copied = copy_file_range(from, nullptr, to, nullptr, chunk, 0);
    if (copied == 0) return 0;
    if (copied < 0) {
      if (errno == EINTR) continue;
      // Not between these files (another kind of file system, an old
      // kernel): copy through user space from where it stopped.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
      }
      inKernel = false;
    }
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    if (StopRequested()) return ECANCELED;
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int error = WriteAll(to, buffer.data(), static_cast<std::size_t>(got))) return error;
  }
}

int MoveFileReplacing(const std::string& source, const std::string& destination) {
  struct stat sourceInfo {};
  if (lstat(source.c_str(), &sourceInfo) != 0) return errno;
  if (int error = CheckReplaceable(sourceInfo, destination)) {
    // Moving a file onto itself leaves it where it is, as rename() does.
    if (error == EINVAL) return 0;
    return error;
  }
  if (rename(source.c_str(), destination.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  if (!S_ISREG(sourceInfo.st_mode)) return EXDEV;

  OpenFile sourceFile;
  struct stat opened {};
  if (int error = sourceFile.Open(source, &opened)) return error;
  // Not the file looked at (replaced meanwhile): nothing is moved.
  if (opened.st_dev != sourceInfo.st_dev || opened.st_ino != sourceInfo.st_ino) return EAGAIN;
  if (int error = CopyRegularFile(sourceFile.fd(), sourceInfo, destination, true)) return error;
  // The copy is complete; should the source stay, the file exists twice
  // rather than not at all.
  return unlink(source.c_str()) == 0 ? 0 : errno;
}

int CopyFileReplacing(const std::string& source, const std::string& destination) {
  OpenFile sourceFile;
  struct stat sourceInfo {};
  if (int error = sourceFile.Open(source, &sourceInfo)) return error;
  return CopyRegularFile(sourceFile.fd(), sourceInfo, destination, false);
}

int FreeSpace(const std::string& directory, std::uint64_t& bytes) {
  struct statvfs info {};
  if (statvfs(directory.empty() ? "." : directory.c_str(), &info) != 0) return errno;
  bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  return 0;
}

int DeleteFileEntry(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISLNK(info.st_mode) && IsReadOnlyMode(info.st_mode)) return EACCES;
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace tolvane
