#include "net/sftp.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/progress.h"
#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/sftpsession.h"
#include "net/sshchannel.h"
#include "net/transfersize.h"
#include "platform/regularfile.h"
#include "platform/settings.h"

namespace tolvane {

namespace {

constexpr long kSftpPort = 22;
constexpr int kBadServerText = 3;     // CURLE_URL_MALFORMAT
constexpr int kNoSession = 2;         // CURLE_FAILED_INIT
constexpr int kHostKeyRefused = 60;   // CURLE_PEER_FAILED_VERIFICATION
constexpr int kLocalWriteError = 23;  // CURLE_WRITE_ERROR

bool Empty(const char* text) {
  return text == nullptr || *text == '\0';
}

// The local directory and file name joined with one '/'.
std::string LocalPath(const char* directory, const char* file) {
  std::string path = directory;
  if (path.back() != '/') path += '/';
  return path + file;
}

// "/<directory>/<file>", taken from the server's root; a first segment "~"
// is the login's home folder (the path is then relative, which the server
// resolves from there).
std::string RemotePath(const char* directory, const char* file) {
  std::string path = "/" + std::string(directory) + "/" + file;
  if (path.rfind("/~/", 0) == 0) return path.substr(3);
  if (path.rfind("//", 0) == 0) path.erase(0, 1);
  return path;
}

// Progress lines only when the count moved.
struct ProgressState {
  bool reported = false;
  std::int64_t uploaded = 0;
};
ProgressState progressState;

// The size check after the data went across (net/transfersize.h), with the
// size the server gives for the still open remote file (FSTAT) as its side:
// 0 when they agree, else 18 with the check's line in `line` and on
// standard error, beside the transfer's trace.
int CheckTransferredSize(net::SftpSession& session, const std::string& handle,
                         net::TransferDirection direction, std::int64_t localBytes,
                         std::string& line) {
  std::int64_t remoteBytes = net::kSizeUnknown;
  int result = session.FileSize(handle, remoteBytes);
  if (result != 0) return result;
  result = net::CheckTransferSize(direction, localBytes, remoteBytes, line);
  if (result != 0) std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
  return result;
}

// The host and port of a server text, as ssh takes them (an IPv6 address
// without its brackets); false when the text is not valid.
bool SplitServer(const char* server, net::SshEndpoint& endpoint) {
  if (Empty(server) || !net::SplitServerText(server, kSftpPort, endpoint.host, endpoint.port))
    return false;
  if (endpoint.host.front() == '[')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  return true;
}

// Connects to the server of `endpoint` (from SplitServer) as the node says
// and runs `transfer` in the SFTP session; the result code of the first
// failure.
int WithSession(net::SshEndpoint& endpoint, const char* user, const char* password,
                const std::function<int(net::SftpSession&)>& transfer) {
  const Settings& settings = ProgramSettings();
  endpoint.knownHostsFile = settings.KnownHostsFile();
  if (endpoint.knownHostsFile.empty()) {
    std::fprintf(stderr, "Tolvane: no known-hosts file is set; the server cannot be checked\n");
    return kHostKeyRefused;
  }
  endpoint.user = user != nullptr ? user : "";
  endpoint.password = password != nullptr ? password : "";
  endpoint.identityFile = settings.SshIdentityFile();
  endpoint.askpassProgram = settings.SshAskpassProgram();

  net::SshChannel channel;
  if (!channel.Start(endpoint)) return kNoSession;
  net::SftpSession session(channel);
  int result = session.Start();
  if (result == 0) result = transfer(session);
  channel.Finish();
  if (result == net::kSessionNotStarted) {
    result = net::SshFailureCode(channel.Errors());
    std::string diagnosis = net::NegotiationDiagnosis(channel.Errors());
    if (!diagnosis.empty()) std::fprintf(stderr, "%s\n", diagnosis.c_str());
  }
  return result;
}

}  // namespace

int SftpReportProgress(void*, std::int64_t, std::int64_t, std::int64_t uploadTotal,
                       std::int64_t uploaded) {
  if (progressState.reported && progressState.uploaded == uploaded) return 0;
  progressState.reported = true;
  progressState.uploaded = uploaded;
  std::printf("Uploaded: %d / %d\n", static_cast<std::int32_t>(uploaded),
              static_cast<std::int32_t>(uploadTotal));
  return 0;
}

int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 std::string* sizeCheckLine) {
  if (sizeCheckLine != nullptr) sizeCheckLine->clear();
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (Empty(remoteDir) || Empty(remoteFile)) return kSftpBadRemoteName;
  std::string path = LocalPath(localDir, localFile);
  if (path.size() > kSftpMaxLocalPath) return kSftpLocalFileError;
  // Only a regular file is sent, and nothing waits on a named pipe.
  struct stat status {};
  OpenFile local;
  if (local.Open(path, &status) != 0) return kSftpLocalFileError;
  const int fd = local.fd();
  const std::int64_t total = status.st_size;
  const std::string target = RemotePath(remoteDir, remoteFile);
  progressState = {};
  net::SshEndpoint endpoint;
  if (!SplitServer(server, endpoint)) return kBadServerText;
  std::string line;
  int result = WithSession(endpoint, user, password, [&](net::SftpSession& session) {
    std::fprintf(stderr, "* sftp: sending %s to %s\n", path.c_str(), target.c_str());
    std::string handle;
    int code = session.OpenForWriting(target, handle);
    if (code != 0) return code;
    SftpReportProgress(nullptr, 0, 0, total, 0);
    Progress().Begin(ProgressUnit::Bytes, total);
    std::uint64_t sent = 0;
    code = session.Upload(handle, fd, sent, [&](std::uint64_t acknowledged) {
      Progress().Done(static_cast<std::int64_t>(acknowledged));
      SftpReportProgress(nullptr, 0, 0, total, static_cast<std::int64_t>(acknowledged));
    });
    // The local file's size now: one that grew or shrank while it was
    // read does not pass as sent whole.
    struct stat now {};
    if (code == 0 && fstat(fd, &now) == 0)
      code =
          CheckTransferredSize(session, handle, net::TransferDirection::Upload, now.st_size, line);
    int closed = session.Close(handle);
    return code != 0 ? code : closed;
  });
  if (sizeCheckLine != nullptr) *sizeCheckLine = line;
  return result;
}

int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine) {
  if (sizeCheckLine != nullptr) sizeCheckLine->clear();
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (remoteDir == nullptr || Empty(remoteFile)) return kSftpBadRemoteName;

  int result = 0;
  std::string path = LocalPath(localDir, localFile);
  net::DownloadFile download;
  net::SshEndpoint endpoint;
  if (!SplitServer(server, endpoint)) {
    result = kBadServerText;
  } else if (path.size() > kSftpMaxLocalPath || !download.Create(path)) {
    result = kLocalWriteError;
  } else {
    const std::string source = RemotePath(remoteDir, remoteFile);
    std::string line;
    result = WithSession(endpoint, user, password, [&](net::SftpSession& session) {
      std::fprintf(stderr, "* sftp: fetching %s as %s\n", source.c_str(), path.c_str());
      std::string handle;
      int code = session.OpenForReading(source, handle);
      if (code != 0) return code;
      std::uint64_t received = 0;
      code = session.Download(handle, download, received);
      if (code == 0)
        code = CheckTransferredSize(session, handle, net::TransferDirection::Download,
                                    static_cast<std::int64_t>(received), line);
      int closed = session.Close(handle);
      return code != 0 ? code : closed;
    });
    if (sizeCheckLine != nullptr) *sizeCheckLine = line;
    // A short file is never renamed into place.
    if (result == 0 && !download.Commit()) result = kLocalWriteError;
  }
  if (result != 0) std::fprintf(stderr, "curl told us %d\n", result);
  return result;
}

}  // namespace tolvane
