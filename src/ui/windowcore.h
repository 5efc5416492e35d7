// What the window needs of the process it shows: the running log, the
// network list, the mail node and the one FTP connection that the window's
// Connect and the ftp branch of SendFile and FetchFile share. The process
// core provides it; tests provide small ones of their own.
#pragma once

#include <string>
#include <string_view>

#include "control/controlfileread.h"
#include "log/log.h"
#include "net/ftpclient.h"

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
};

}  // namespace tolvane
