/*
 * Uses the binding of an abstract socket address as a lock between processes: the first bind wins
 * and a later one fails with EADDRINUSE. The constructor does all the work and leaves its outcome
 * in `lastError`; the socket carries no data and is merely kept open until the destructor.
 */
#include "shell/singleinstance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/namedobject.h"

namespace tolvane {

namespace {

// Builds the abstract address "\0<prefix>name"; returns its length.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string full = NamedObjectName(name);
  std::size_t length = full.size();
  if (length > sizeof address.sun_path - 1) length = sizeof address.sun_path - 1;
  // Byte 0 of the path stays zero, which marks the address as abstract; a name too long for the
  // rest is cut, so names must differ before that point.
  std::memcpy(address.sun_path + 1, full.data(), length);
  // Every byte within the length counts as part of an abstract name, so the unused tail of the
  // path is left out.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

CSingleInstanceChecker::CSingleInstanceChecker(const std::string& name, bool openExisting) {
  sockaddr_un address;
  socklen_t length = AbstractAddress(name, address);
  // Close-on-exec keeps a program started from here from inheriting the socket and holding the
  // name after this process ends.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError = static_cast<std::uint32_t>(errno);
    return;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    if (openExisting) {
      // Nobody held it: an open of an existing guard fails.
      close(fd);
      lastError = static_cast<std::uint32_t>(ENOENT);
      return;
    }
    mutex = fd;
    lastError = 0;
    return;
  }
  // Saved first, since close may change errno.
  int error = errno;
  close(fd);
  lastError = error == EADDRINUSE ? ErrorAlreadyExists : static_cast<std::uint32_t>(error);
}

CSingleInstanceChecker::~CSingleInstanceChecker() {
  if (mutex >= 0) close(mutex);
  mutex = -1;
}

}  // namespace tolvane
