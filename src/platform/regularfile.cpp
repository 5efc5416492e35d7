#include "platform/regularfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvane {

namespace {

int Refusal(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// Opens without waiting (O_NONBLOCK) and keeps the descriptor only when it
// is a regular file, then blocking as usual again: what was looked at
// before may have been replaced.
int OpenWithoutWaiting(const std::string& path, int flags, int& fd, struct stat* info) {
  int opened = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (opened < 0) return errno;
  struct stat status {};
  int error = 0;
  if (fstat(opened, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = Refusal(status.st_mode);
  } else {
    int fileFlags = fcntl(opened, F_GETFL);
    if (fileFlags < 0 || fcntl(opened, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    close(opened);
    return error;
  }
  fd = opened;
  if (info != nullptr) *info = status;
  return 0;
}

}  // namespace

int OpenRegularFile(const std::string& path, int& fd, struct stat* info) {
  fd = -1;
  // Look first: a device is never opened at all, since opening some of
  // them does something by itself.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return Refusal(status.st_mode);
  return OpenWithoutWaiting(path, O_RDONLY, fd, info);
}

int OpenRegularFileForAppend(const std::string& path, int& fd) {
  fd = -1;
  // Look first, as for reading; a missing file is made by the open.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return Refusal(status.st_mode);
  } else if (errno != ENOENT) {
    return errno;
  }
  return OpenWithoutWaiting(path, O_WRONLY | O_APPEND | O_CREAT, fd, nullptr);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

int OpenFile::Open(const std::string& path, struct stat* info) {
  if (fd_ >= 0) close(fd_);
  return OpenRegularFile(path, fd_, info);
}

int OpenFile::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string OpenFailureText(int error) {
  if (error == EINVAL) return "not a regular file";
  return std::generic_category().message(error);
}

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) {
  auto* bytes = static_cast<char*>(buffer);
  done = 0;
  while (done < size) {
    ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadFullyAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  return ReadAt(fd, buffer, size, offset, done) && done == size;
}

}  // namespace tolvane
