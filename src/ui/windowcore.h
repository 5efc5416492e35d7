// What the window needs of the process it shows: the running log, the
// network list and the mail node. The process core provides it; tests
// provide small ones of their own.
#pragma once

#include "control/controlfileread.h"
#include "log/log.h"

namespace tolvane {

class WindowCore {
 public:
  virtual ~WindowCore() = default;
  virtual RunningLog& Log() = 0;
  virtual const NetworkList& Network() const = 0;
  // Index of the mail node, -1 when the network list has no SMTP node.
  virtual int MailNode() const = 0;
};

}  // namespace tolvane
