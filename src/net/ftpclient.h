// The FTP client of the operator window and of the ftp branch of SendFile
// and FetchFile: one control connection to one server, kept open between
// calls, in active mode, on libcurl. Every operation returns 0 or an error
// number (a libcurl code) and keeps a text for the operator and the
// server's last reply; nothing is shown from here.
//
// Every operation works under the node's limits (net/transferlimits.h): no
// byte moved for the stall limit fails it with 28, and so does a
// connection not up within the connect limit; a stop asked for
// (platform/stoprequest.h) ends it at once with 42. A transfer given up so
// drops its connection; the next operation opens a new one by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ftplisting.h"

namespace tolvane {

class FtpClient {
 public:
  FtpClient();
  ~FtpClient();  // closes the connection
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connects to server ("host" or "host:port", port 21 by default) and logs
  // in. On failure there is no connection afterwards. The credentials go to
  // the server only in USER and PASS, never into a URL or the trace. node:
  // the network list's name of the server, for its limits of its own.
  [[nodiscard]] int Open(std::string_view server, std::string_view user, std::string_view password,
                         std::string_view node = {});

  // Where lines worth the log go while an operation runs: a stall and where
  // it stood, each new attempt of a transfer. None by default.
  void SetNoteSink(std::function<void(const std::string&)> sink);

  // Changes the current directory: a path starting with '/' from the root
  // the server shows, else from the current directory. The directory must
  // exist on the server; on failure the current directory stays.
  [[nodiscard]] int ChangeDirectory(std::string_view directory);

  // Lists the entries matching pattern ("dir/*", "/*", "*.txt"; the part
  // after the last '/' is an fnmatch pattern, the part before it a
  // directory as for ChangeDirectory), read fresh from the server. "." and
  // ".." are left out.
  [[nodiscard]] int List(std::string_view pattern, std::vector<FtpEntry>& entries);

  // Binary download of remoteFile (relative to the current directory, or
  // absolute) to localPath. The data goes to a file beside it that
  // replaces localPath only on success; on failure an existing file stays
  // as it was. Fewer or more bytes than the server stated fail with
  // CURLE_PARTIAL_FILE (18), see SizeCheckLine().
  //
  // With a node (Open's) the transfer is kept in the resume journal
  // (net/resumejournal.h): it asks the source's SIZE and MDTM first, goes
  // into a partial file that a failure of the link or a stop leaves for the
  // next request, and continues one the journal proves its own (REST).
  // Without a node, or when the server gives no SIZE or no MDTM, the data
  // goes to a temporary file and nothing is left on failure.
  [[nodiscard]] int GetFile(std::string_view remoteFile, const std::string& localPath);

  // Binary upload of localPath to remoteFile (relative to the current
  // directory, or absolute). Afterwards the server's SIZE of the remote
  // file must equal the local file's: otherwise CURLE_PARTIAL_FILE (18),
  // see SizeCheckLine(). A server that gives no size is not checked.
  //
  // With a node the transfer is kept in the resume journal: a remote copy
  // an earlier request left is continued (APPE) only when the local file is
  // as it was then, the server's SIZE and MDTM agree with the journal, and
  // the copy's last 64 KiB, read back (REST and RETR), are the local
  // file's; anything else is sent whole (STOR).
  [[nodiscard]] int PutFile(const std::string& localPath, std::string_view remoteFile);

  // Says goodbye (QUIT) and drops the connection; harmless when closed.
  void Close();

  [[nodiscard]] bool IsOpen() const;
  // The current directory as the client tracks it ("" is the login folder).
  [[nodiscard]] const std::string& CurrentDirectory() const;

  // The error number of the last failed operation, 0 after a success.
  [[nodiscard]] int LastError() const;
  // A text for the operator about the last failure: the library's text and,
  // when the server refused, its reply.
  [[nodiscard]] const std::string& ErrorText() const;
  // True when the last failure was the server's refusal (a 4xx or 5xx
  // reply); then LastResponse() holds that reply.
  [[nodiscard]] bool LastErrorIsServerRefusal() const;
  // When the last transfer failed its size check (net/transfersize.h), the
  // line that tells what differed; empty otherwise.
  [[nodiscard]] const std::string& SizeCheckLine() const;
  // The server's last reply line (without its line end).
  [[nodiscard]] const std::string& LastResponse() const;
  // The same into a buffer of the caller's (256 bytes in the window), cut to
  // fit and always terminated.
  void LastResponse(char* buffer, std::size_t size) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
