// Telling systemd how the service stands, for a unit of Type=notify:
// READY=1 once start-up is done, STOPPING=1 when the EXIT way begins, and
// a one-line STATUS= that `systemctl status` shows.
// Without NOTIFY_SOCKET in the environment (not started by systemd), or in
// a build without libsystemd, nothing is sent.
#pragma once

#include <string_view>

namespace tolvane {

// True when a service manager started the process and waits for its
// notifications (NOTIFY_SOCKET is set), whether or not this build can send
// them.
[[nodiscard]] bool StartedByServiceManager();

void NotifyServiceReady();
void NotifyServiceStopping();
// The status line the service manager shows; a line feed in it is sent as
// a blank, since it would end the notification's field.
void NotifyServiceStatus(std::string_view status);

}  // namespace tolvane
