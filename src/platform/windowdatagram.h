// The coordinator's window message, carried as a datagram. A message for the
// coordinator's window becomes 12 bytes (message, first parameter, second
// parameter, each 32-bit little-endian) sent without blocking to the
// abstract Unix socket "\0<prefix>YarrowbyWindow.<window>". A coordinator
// that wants the wake-ups binds that address (WindowEndpoint) and publishes
// its number in the area's header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/privateapi.h"

namespace tolvane {

struct WindowDatagram {
  std::int32_t message = 0;
  std::int32_t firstParameter = 0;
  std::int32_t secondParameter = 0;
};

// The socket address text (without the leading NUL) of window `window`.
YARROWBY_PRIVATE_API std::string WindowEndpointName(std::int32_t window);

// Sends one datagram; a failed send is ignored, as a post to a closed
// window is. Keeps one socket for all its sends.
class YARROWBY_PRIVATE_API WindowPoster {
 public:
  WindowPoster();
  ~WindowPoster();
  WindowPoster(const WindowPoster&) = delete;
  WindowPoster& operator=(const WindowPoster&) = delete;

  void Post(std::int32_t window, const WindowDatagram& datagram) const;

 private:
  int socket_ = -1;
};

// The receiving end: bound to one window number while it lives.
class YARROWBY_PRIVATE_API WindowEndpoint {
 public:
  WindowEndpoint() = default;
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  // Binds the address of `window`; false when it is taken or cannot be made.
  [[nodiscard]] bool Bind(std::int32_t window);
  // The next datagram, waiting at most `timeLimitMs` (-1: without limit).
  std::optional<WindowDatagram> Receive(int timeLimitMs);
  int descriptor() const { return socket_; }

 private:
  int socket_ = -1;
};

}  // namespace tolvane
