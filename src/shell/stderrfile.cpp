#include "shell/stderrfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/stationfolder.h"

namespace tolvane {

void AppendStandardErrorTo(const std::string& name) {
  std::filesystem::path path(name);
  if (path.is_relative()) path = StationDirectory() / path;
  // Without waiting: a named pipe planted there must not hold the start.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  int error = fd < 0 ? errno : 0;
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) error = EINVAL;
  if (error == 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  std::fflush(stderr);
  // dup2 leaves the new descriptor open across exec: the SSH client writes
  // there too.
  if (error == 0 && fd != STDERR_FILENO && dup2(fd, STDERR_FILENO) < 0) error = errno;
  if (error == 0 && fd == STDERR_FILENO) (void)fcntl(fd, F_SETFD, 0);  // it was closed
  if (fd >= 0 && fd != STDERR_FILENO) close(fd);
  if (error != 0)
    std::fprintf(stderr, "Tolvane: cannot append standard error to %s: %s; it stays where it was\n",
                 path.c_str(), error == EINVAL ? "not a regular file" : std::strerror(error));
}

}  // namespace tolvane
