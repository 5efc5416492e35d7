#include "shell/attacharea.h"

#include <cstdio>

#include "control/controlfile_subs.h"
#include "control/controlfileread.h"
#include "platform/servicemanager.h"
#include "platform/stationfolder.h"
#include "shell/tolvanecore.h"

namespace tolvane {
namespace {

class NoBoxes final : public MessageBoxes {
 public:
  void Show(std::string_view, MessageBoxIcon) override {}
};

// A control file that fails would end the start as soon as the area came:
// then there is nothing to wait for, and the failure is better seen now.
bool ControlFileUsable() {
  ControlVariables variables;
  NoBoxes quiet;
  return ReadControlFile((StationDirectory() / ControlFileName).string(), variables, quiet);
}

}  // namespace

std::string WaitingForAreaStatus(int attachError) {
  return "Waiting for the coordinator's message area (error " + std::to_string(attachError) +
         (attachError == 1 ? ": it does not exist yet)" : ": it cannot be mapped)");
}

AreaOutcome AttachMessageArea(CMessageArea& area, MessageBoxes& boxes,
                              const std::function<bool(int seconds)>& waitForExit) {
  int attached = area.Attach(MessageAreaName, Tolvane);
  if (attached == 0) return AreaOutcome::Attached;
  if (StartedByServiceManager() && ControlFileUsable()) {
    std::fprintf(stderr,
                 "Tolvane: waiting for the coordinator's message area (error %d); requests are "
                 "served once it is there\n",
                 attached);
    std::fflush(stderr);
    // Up, and saying why nothing is served yet; the start-up listing
    // follows once the area is there.
    NotifyServiceReady();
    int shown = 0;
    while (attached != 0) {
      if (attached != shown) NotifyServiceStatus(WaitingForAreaStatus(attached));
      shown = attached;
      if (waitForExit(AreaRetrySeconds)) return AreaOutcome::Stopped;
      attached = area.Attach(MessageAreaName, Tolvane);
    }
    NotifyServiceStatus("Attached to the coordinator's message area");
    return AreaOutcome::Attached;
  }
  boxes.Show(AttachFailedText(attached), MessageBoxIcon::Information);
  return AreaOutcome::StandAlone;
}

}  // namespace tolvane
