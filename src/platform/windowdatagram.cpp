/*
 * Carries three-integer window messages as 12-byte datagrams between abstract Unix sockets. Poster
 * and endpoint build the same address from the window number through WindowEndpointName and
 * AbstractAddress, so the number is all they need to share. Post drops a message it cannot send;
 * Receive gives nothing on a timeout, an error or a datagram of the wrong size.
 */
#include "platform/windowdatagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/namedobject.h"

namespace tolvane {

namespace {

// Fills an abstract address; returns its length, 0 when the name is too long.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
  // The zero fill also leaves the leading NUL in sun_path that marks an abstract address; the name
  // is copied in after it.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length must end exactly at the name: in an abstract address trailing zero bytes count as
  // part of it, so passing the full structure size would name a different socket.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

void PutInt(unsigned char* bytes, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  // Lowest byte first whatever the machine's own order: 300 is stored as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::int32_t GetInt(const unsigned char* bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::string WindowEndpointName(std::int32_t window) {
  return NamedObjectName("YarrowbyWindow.") + std::to_string(window);
}

WindowPoster::WindowPoster() {
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

WindowPoster::~WindowPoster() {
  if (socket_ >= 0) close(socket_);
}

void WindowPoster::Post(std::int32_t window, const WindowDatagram& datagram) const {
  if (socket_ < 0) return;
  sockaddr_un address;
  socklen_t length = AbstractAddress(WindowEndpointName(window), address);
  if (length == 0) return;
  unsigned char bytes[12];
  PutInt(bytes, datagram.message);
  PutInt(bytes + 4, datagram.firstParameter);
  PutInt(bytes + 8, datagram.secondParameter);
  // With the receiver's queue full, MSG_DONTWAIT makes the send fail at once, so a slow
  // coordinator cannot hold up the sender.
  sendto(socket_, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&address), length);
}

WindowEndpoint::~WindowEndpoint() {
  if (socket_ >= 0) close(socket_);
}

bool WindowEndpoint::Bind(std::int32_t window) {
  // Closing the old socket first frees its abstract address, so the same window number can be
  // bound again.
  if (socket_ >= 0) close(socket_);
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  sockaddr_un address;
  socklen_t length = AbstractAddress(WindowEndpointName(window), address);
  if (length == 0 || bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(socket_);
    socket_ = -1;
    return false;
  }
  return true;
}

std::optional<WindowDatagram> WindowEndpoint::Receive(int timeLimitMs) {
  if (socket_ < 0) return std::nullopt;
  pollfd waiting{socket_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, timeLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // Larger than a message on purpose: recv cuts a datagram to the buffer's size, so with 12 bytes
  // an overlong one would pass the length check below.
  unsigned char bytes[16];
  ssize_t got = recv(socket_, bytes, sizeof bytes, 0);
  if (got != 12) return std::nullopt;  // not one of ours
  return WindowDatagram{GetInt(bytes), GetInt(bytes + 4), GetInt(bytes + 8)};
}

}  // namespace tolvane
