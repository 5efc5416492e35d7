// SFTP transfer of one file between the station's disk and a node of the
// network list, on libcurl's easy interface (libssh2 underneath). Each call
// makes and releases its own transfer handle; nothing lasts between calls.
//
// The server text is "host" or "host:port" (port 22 by default). Password
// authentication only; the server's host key must be in the known-hosts file
// named by the settings (settings.h) before any password is sent. Remote
// directory and file names may hold any character: they are percent-encoded
// for the URL. The library's trace goes to standard error with every secret
// masked; the upload's progress lines go to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane {

// Results besides 0 (success) and a libcurl code (a positive CURLcode).
inline constexpr int kSftpBadLocalName = -1;    // local directory or file null/empty
inline constexpr int kSftpBadRemoteName = -2;   // remote directory or file null/empty
inline constexpr int kSftpLocalFileError = -3;  // the local file cannot be opened

// Longest local path the program builds (the Windows path limit, 259
// characters and a terminator); a longer one is refused, never cut.
inline constexpr std::size_t kSftpMaxLocalPath = 259;

// Uploads localDir/localFile to remoteDir/remoteFile on the server.
// Returns 0, -1, -2 or -3 (before any network traffic), or the libcurl code
// of the failed step. A local path longer than kSftpMaxLocalPath gives -3.
// After the upload the remote file's size must equal the local file's
// (net/transfersize.h): otherwise the result is CURLE_PARTIAL_FILE (18) and
// sizeCheckLine, when given, says what differed (else it is left empty).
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
// than the server stated, the result is CURLE_PARTIAL_FILE (18), nothing is
// renamed into place, and sizeCheckLine says what differed.
int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine = nullptr);

// The library's callbacks, named as the rest of the program knows them.
// SftpReadBlock's context is a FILE*; SftpWriteBlock's is the download's
// destination record (internal).
std::size_t SftpReadBlock(char* buffer, std::size_t size, std::size_t count, void* file);
int SftpReportProgress(void* context, std::int64_t downloadTotal, std::int64_t downloaded,
                       std::int64_t uploadTotal, std::int64_t uploaded);
std::size_t SftpWriteBlock(char* data, std::size_t size, std::size_t count, void* destination);

}  // namespace tolvane
