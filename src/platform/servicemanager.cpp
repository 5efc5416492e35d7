/*
 * Turns each service state into one sd_notify call through a shared helper, which does nothing in
 * a build without libsystemd, so callers need no check of their own.
 */
#include "platform/servicemanager.h"

#include <cstdlib>
#include <string>

#if TOLVANE_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace tolvane {
namespace {

void Notify([[maybe_unused]] const char* state) {
#if TOLVANE_HAVE_LIBSYSTEMD
  // The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still find it.
  sd_notify(0, state);
#endif
}

}  // namespace

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void NotifyServiceReady() {
  Notify("READY=1");
}
void NotifyServiceStopping() {
  Notify("STOPPING=1");
}
void NotifyServiceStatus(std::string_view status) {
  std::string state = "STATUS=";
  for (char c : status) state += c == '\n' ? ' ' : c;
  Notify(state.c_str());
}

}  // namespace tolvane
