#include "net/sftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/sftpsession.h"
#include "net/sshchannel.h"
#include "platform/settings.h"

namespace tolvane {

namespace {

constexpr long kSftpPort = 22;
constexpr int kBadServerText = 3;     // CURLE_URL_MALFORMAT
constexpr int kNoSession = 2;         // CURLE_FAILED_INIT
constexpr int kHostKeyRefused = 60;   // CURLE_PEER_FAILED_VERIFICATION
constexpr int kLocalWriteError = 23;  // CURLE_WRITE_ERROR
constexpr int kPartialFile = 18;      // CURLE_PARTIAL_FILE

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

// The size check after the data went across: what this side holds against
// what the other side holds. 0 when they agree, else 18 with a line on
// standard error.
int CheckTransferredSize(const char* what, std::uint64_t localBytes, std::uint64_t remoteBytes) {
  if (localBytes == remoteBytes) return 0;
  std::fprintf(stderr,
               "Tolvane: %s file is incomplete: %" PRIu64 " bytes here, %" PRIu64
               " bytes on the server\n",
               what, localBytes, remoteBytes);
  return kPartialFile;
}

// Connects to the server as the node says and runs `transfer` in the SFTP
// session; the result code of the first failure.
int WithSession(const char* server, const char* user, const char* password,
                const std::function<int(net::SftpSession&)>& transfer) {
  net::SshEndpoint endpoint;
  if (Empty(server) || !net::SplitServerText(server, kSftpPort, endpoint.host, endpoint.port))
    return kBadServerText;
  if (endpoint.host.front() == '[')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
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
                 const char* localFile, const char* remoteDir, const char* remoteFile) {
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (Empty(remoteDir) || Empty(remoteFile)) return kSftpBadRemoteName;
  std::string path = LocalPath(localDir, localFile);
  if (path.size() > kSftpMaxLocalPath) return kSftpLocalFileError;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kSftpLocalFileError;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return kSftpLocalFileError;
  }
  const std::int64_t total = status.st_size;
  const std::string target = RemotePath(remoteDir, remoteFile);
  progressState = {};
  int result = WithSession(server, user, password, [&](net::SftpSession& session) {
    std::fprintf(stderr, "* sftp: sending %s to %s\n", path.c_str(), target.c_str());
    std::string handle;
    int code = session.OpenForWriting(target, handle);
    if (code != 0) return code;
    SftpReportProgress(nullptr, 0, 0, total, 0);
    std::uint64_t sent = 0;
    code = session.Upload(handle, fd, sent, [&](std::uint64_t acknowledged) {
      SftpReportProgress(nullptr, 0, 0, total, static_cast<std::int64_t>(acknowledged));
    });
    std::uint64_t remoteSize = 0;
    if (code == 0) code = session.FileSize(handle, remoteSize);
    struct stat now {};
    if (code == 0 && fstat(fd, &now) == 0)
      code = CheckTransferredSize("the sent", static_cast<std::uint64_t>(now.st_size), remoteSize);
    int closed = session.Close(handle);
    return code != 0 ? code : closed;
  });
  close(fd);
  return result;
}

int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile) {
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (remoteDir == nullptr || Empty(remoteFile)) return kSftpBadRemoteName;

  int result = 0;
  std::string path = LocalPath(localDir, localFile);
  net::DownloadFile download;
  std::string host;
  long port = 0;
  if (Empty(server) || !net::SplitServerText(server, kSftpPort, host, port)) {
    result = kBadServerText;
  } else if (path.size() > kSftpMaxLocalPath || !download.Create(path)) {
    result = kLocalWriteError;
  } else {
    const std::string source = RemotePath(remoteDir, remoteFile);
    result = WithSession(server, user, password, [&](net::SftpSession& session) {
      std::fprintf(stderr, "* sftp: fetching %s as %s\n", source.c_str(), path.c_str());
      std::string handle;
      int code = session.OpenForReading(source, handle);
      if (code != 0) return code;
      std::uint64_t received = 0;
      code = session.Download(handle, download, received);
      std::uint64_t remoteSize = 0;
      if (code == 0) code = session.FileSize(handle, remoteSize);
      if (code == 0) code = CheckTransferredSize("the fetched", received, remoteSize);
      int closed = session.Close(handle);
      return code != 0 ? code : closed;
    });
    if (result == 0 && !download.Commit()) result = kLocalWriteError;
  }
  if (result != 0) std::fprintf(stderr, "curl told us %d\n", result);
  return result;
}

}  // namespace tolvane
