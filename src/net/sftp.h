// SFTP transfer of one file between the station's disk and a node of the
// network list. Each call starts its own SSH connection (the system's
// OpenSSH client, net/sshchannel.h) and speaks SFTP over it
// (net/sftpsession.h); nothing lasts between calls.
//
// The server text is "host" or "host:port" (port 22 by default). The
// server's host key must be in the known-hosts file named by the settings
// (settings.h) before anything else is sent. Login: the station's key
// (setting ssh_identity) or an ssh-agent's keys first, then the node's
// password if the server still asks. Remote directory and file names may
// hold any character. The SSH client's messages and a trace of the SFTP
// steps go to standard error (never a password or key); the upload's
// progress lines go to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Uploads localDir/localFile to remoteDir/remoteFile on the server.
// Returns 0, -1, -2 or -3 (before any network traffic), or the libcurl code
// of the failed step. A local path longer than kSftpMaxLocalPath gives -3.
// After the data the size the server gives for the open remote file must
// equal the local file's (net/transfersize.h): otherwise the result is
// CURLE_PARTIAL_FILE (18), the check's line goes to standard error and to
// sizeCheckLine, when given (else that is left empty).
int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 std::string* sizeCheckLine = nullptr);

// Downloads remoteDir/remoteFile from the server into localDir/localFile.
// The data goes to a temporary file beside the target, which replaces the
// target only when the whole transfer succeeded: a failed download leaves an
// existing file as it was and nothing new behind. A remote file of length 0
// gives an empty local file. Returns 0, or the libcurl code of the failure
// (CURLE_WRITE_ERROR, 23, when the local file cannot be written); -1 and -2
// as for the upload when a name is null or empty (an empty remote directory
// is allowed: it names the server's root). On failure it writes
// "curl told us %d\n" to standard error. When fewer or more bytes arrive
// than the server's size of the file, the result is CURLE_PARTIAL_FILE
// (18), nothing is renamed into place, and the check's line goes to
// standard error and to sizeCheckLine.
int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine = nullptr);

// Writes the upload's progress line "Uploaded: %d / %d" (32-bit counts) to
// standard output when the count moved since the last line.
int SftpReportProgress(void* context, std::int64_t downloadTotal, std::int64_t downloaded,
                       std::int64_t uploadTotal, std::int64_t uploaded);

}  // namespace tolvane
