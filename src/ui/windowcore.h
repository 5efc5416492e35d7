// What the window needs of the process it shows: the running log, the
// network list, the mail node and the one FTP connection that the window's
// Connect and the ftp branch of SendFile and FetchFile share. The process
// core provides it; tests provide small ones of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "control/controlfileread.h"
#include "log/log.h"
#include "net/ftpclient.h"
#include "status/requeststatus.h"

namespace tolvane {

class WindowCore {
 public:
  virtual ~WindowCore() = default;
  virtual RunningLog& Log() = 0;
  virtual const NetworkList& Network() const = 0;
  // Index of the mail node, -1 when the network list has no SMTP node.
  virtual int MailNode() const = 0;

  // Drops the current connection and opens one to the node: 0, or the FTP
  // client's error number with its text for the operator in errorText.
  virtual int ConnectToNode(int node, std::string* errorText) = 0;
  // ConnectToNode without a text, then a change to `directory`: 0 or the
  // FTP client's error number.
  virtual int OpenRemoteDirectory(int node, std::string_view directory) = 0;
  // The current connection (closed when there is none).
  virtual FtpClient& Ftp() = 0;

  // Runs an operator's action that uses the core (the connection, the
  // log, the mail) where requests run, so that the two never overlap;
  // returns when it is over. A core whose requests run elsewhere keeps the
  // window painting and listening meanwhile. Here: at once, in place.
  virtual void RunCoreWork(const std::function<void()>& work) { work(); }
  // The EXIT way: the work in hand is asked to stop and has returned, and
  // no more is taken, when this returns; the window stays alive meanwhile.
  virtual void FinishWork() {}
  // What the core is doing now, for the progress row.
  virtual RequestStatus CurrentStatus() const { return RequestStatus(); }
};

}  // namespace tolvane
