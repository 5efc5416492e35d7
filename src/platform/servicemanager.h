// Telling systemd how the service stands, for a unit of Type=notify:
// READY=1 once start-up is done, STOPPING=1 when the EXIT way begins.
// Without NOTIFY_SOCKET in the environment (not started by systemd), or in
// a build without libsystemd, nothing is sent.
#pragma once

namespace tolvane {

void NotifyServiceReady();
void NotifyServiceStopping();

}  // namespace tolvane
