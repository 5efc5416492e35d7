// How Tolvane comes to the message area at start-up. Started by hand, an
// area that cannot be attached means stand-alone for the whole run, and the
// attach box says so: a person restarts Tolvane once the coordinator has
// made the area. Started by a service manager (NOTIFY_SOCKET), no person is
// there to do that: while its control file is usable, Tolvane then tells the
// manager it is up and waits for the area, trying again every second, with
// the wait in the service's status line, so that the service ends up
// attached whichever of the two processes started first.
#pragma once

#include <functional>
#include <string>

#include "messaging/messagearea.h"
#include "platform/messagebox.h"

namespace tolvane {

enum class AreaOutcome { Attached, StandAlone, Stopped };

// The seconds between two tries while waiting for the area.
inline constexpr int AreaRetrySeconds = 1;

// Attaches `area` as Tolvane's. `waitForExit(seconds)` waits that long and
// is true when an exit was asked for meanwhile (the wait then ends with
// Stopped). Stand-alone means the attach box has been shown.
AreaOutcome AttachMessageArea(CMessageArea& area, MessageBoxes& boxes,
                              const std::function<bool(int seconds)>& waitForExit);

// The status line while waiting: why the area cannot be attached yet.
std::string WaitingForAreaStatus(int attachError);

}  // namespace tolvane
