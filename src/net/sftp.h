// SFTP transfer of one file between the station's disk and a node of the
// network list. Each attempt starts its own SSH connection (the system's
// OpenSSH client, net/sshchannel.h) and speaks SFTP over it
// (net/sftpsession.h).
//
// The server text is "host" or "host:port" (port 22 by default). The
// server's host key must be in the known-hosts file named by the settings
// (settings.h) before anything else is sent. Login: the station's key
// (setting ssh_identity) or an ssh-agent's keys first, then the node's
// password if the server still asks. Remote directory and file names may
// hold any character. The SSH client's messages and a trace of the SFTP
// steps go to standard error (never a password or key); the upload's
// progress lines go to standard output.
//
// A transfer works under the limits of net/transferlimits.h: no data moving
// for the stall limit, or no connection within the connect limit, fails
// the attempt with 28; an attempt that stalled or whose connection dropped
// is tried again (transfer_retries) after a short wait that grows, each
// continuing where the data the other side holds ends; a bandwidth limit
// paces the requests. Across requests the resume journal
// (net/resumejournal.h) lets a resent request continue an earlier
// attempt's partial file when both sides prove it is that attempt's. A
// stop of the process (platform/stoprequest.h) ends a transfer at once
// with 42.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace tolvane {

// Results besides 0 (success) and a libcurl code (a positive CURLcode): the
// codes are libcurl's for the same outcomes, whatever carries the transfer.
inline constexpr int kSftpBadLocalName = -1;    // local directory or file null/empty
inline constexpr int kSftpBadRemoteName = -2;   // remote directory or file null/empty
inline constexpr int kSftpLocalFileError = -3;  // the local file cannot be opened

// Longest local path the program builds (the Windows path limit, 259
// characters and a terminator); a longer one is refused, never cut.
inline constexpr std::size_t kSftpMaxLocalPath = 259;

// What a request adds to a transfer's arguments, and what it tells back
// besides its code.
struct SftpTransferContext {
  // The node's name in the network list: its own bandwidth line, and the
  // resume journal's key. May be empty.
  std::string nodeName;
  // Takes the lines for the log as they happen, without the serial: an
  // attempt that stalled, a retry, a transfer resumed from an earlier
  // attempt's data, a download refused for want of space. They go to
  // standard error as well. nullptr: only there.
  std::function<void(const std::string& line)> note;
  // The size check's line when it failed (see below), else empty.
  std::string sizeCheckLine;
};

// Uploads localDir/localFile to remoteDir/remoteFile on the server.
// Returns 0, -1, -2 or -3 (before any network traffic), or the libcurl code
// of the failed step. A local path longer than kSftpMaxLocalPath gives -3.
// After the data the size the server gives for the open remote file must
// equal the local file's (net/transfersize.h): otherwise the result is
// CURLE_PARTIAL_FILE (18), the check's line goes to standard error and to
// sizeCheckLine, when given (else that is left empty).
int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 SftpTransferContext& context);
int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 std::string* sizeCheckLine = nullptr);

// Downloads remoteDir/remoteFile from the server into localDir/localFile.
// The data goes to a file beside the target, under a name of its own,
// which replaces the target only when the whole transfer succeeded: a
// failed download leaves an existing file as it was. A download that may
// be resumed leaves its partial file (".tolvane-partial-...", named in the
// resume journal); any other failure leaves nothing new behind. A remote
// file of length 0 gives an empty local file. Returns 0, or the libcurl
// code of the failure (CURLE_WRITE_ERROR, 23, when the local file cannot
// be written or the folder has not the room for the file); -1 and -2 as
// for the upload when a name is null or empty (an empty remote directory
// is allowed: it names the server's root). On failure it writes "curl told
// us %d\n" to standard error. The server's size of the file is asked
// first: the download never writes past it, and a file that goes on, or
// ends before it, fails with CURLE_PARTIAL_FILE (18), nothing is renamed
// into place, and the check's line goes to standard error and to
// sizeCheckLine.
int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  SftpTransferContext& context);
int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine = nullptr);

// The upload's progress line: "Uploaded: N / TOTAL\n" with 64-bit counts.
std::string UploadedLine(std::int64_t uploaded, std::int64_t total);

// The upload's progress lines on standard output: the first at once, then
// at most one a second while the count moves, and the last (none when the
// upload never began).
class UploadProgressLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadProgressLines(std::int64_t total, std::FILE* out = stdout);
  void Update(std::int64_t uploaded, Clock::time_point now = Clock::now());
  // The last line, unless it is already out or none came before.
  void Finish(std::int64_t uploaded);

 private:
  void Write(std::int64_t uploaded, Clock::time_point now);
  std::int64_t total_;
  std::FILE* out_;
  bool written_ = false;
  std::int64_t last_ = 0;
  Clock::time_point lastAt_{};
};

}  // namespace tolvane
