#include "net/sftp.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/transfersize.h"
#include "platform/regularfile.h"
#include "platform/settings.h"

namespace tolvane {

static_assert(std::is_same_v<std::int64_t, curl_off_t>,
              "SftpReportProgress must match libcurl's progress callback");

namespace {

constexpr long kSftpPort = 22;
// Larger blocks than libcurl's defaults keep the SSH channel busy: libssh2
// keeps as many reads or writes in flight as the buffer holds. With the
// defaults, loopback transfers take about twice as long as OpenSSH's sftp;
// bench/net/bench_sftp compares the receive buffers (2 MiB is libcurl's
// largest upload buffer, 10 MiB its largest receive buffer).
constexpr long kUploadBufferSize = 2L * 1024 * 1024;
constexpr long kDownloadBufferSize = CURL_MAX_READ_SIZE;

bool Empty(const char* text) {
  return text == nullptr || *text == '\0';
}

// The local directory and file name joined with one '/'.
std::string LocalPath(const char* directory, const char* file) {
  std::string path = directory;
  if (path.back() != '/') path += '/';
  return path + file;
}

// "sftp://host:port/<directory>/<file>", each name percent-encoded. The
// path is taken from the server's root; a first segment "~" is the login's
// home folder.
std::string SftpUrl(const std::string& host, long port, const char* directory, const char* file) {
  return "sftp://" + host + ":" + std::to_string(port) + "/" + net::EncodePathSegments(directory) +
         "/" + net::EncodePathSegments(file);
}

// The settings' known-hosts file; without one no host could be trusted.
bool SetHostKeyCheck(CURL* handle) {
  std::string knownHosts = ProgramSettings().KnownHostsFile();
  if (knownHosts.empty()) return false;
  curl_easy_setopt(handle, CURLOPT_SSH_KNOWNHOSTS, knownHosts.c_str());
  return true;
}

void SetCredentials(CURL* handle, const char* user, const char* password) {
  curl_easy_setopt(handle, CURLOPT_USERNAME, user != nullptr ? user : "");
  curl_easy_setopt(handle, CURLOPT_PASSWORD, password != nullptr ? password : "");
}

// The download's destination record.
struct ftpfile {
  const char* localDir;
  const char* localFile;
  net::DownloadFile* stream;
};

// Progress lines only when the count moved: libcurl calls back many times
// a second with the same figures.
struct ProgressState {
  bool reported = false;
  std::int64_t uploaded = 0;
};
ProgressState progressState;

// Releases libcurl's global state on every path (it counts nested uses).
class GlobalUse {
 public:
  explicit GlobalUse(long flags) : result_(curl_global_init(flags)) {}
  ~GlobalUse() {
    if (result_ == CURLE_OK) curl_global_cleanup();
  }
  GlobalUse(const GlobalUse&) = delete;
  GlobalUse& operator=(const GlobalUse&) = delete;
  CURLcode result() const { return result_; }

 private:
  CURLcode result_;
};

// The size of the remote file as the server states it now: a stat through
// a request without body on the upload's handle, which reuses its
// connection. kSizeUnknown when the stat fails (a drop box may move a new
// file away at once). libcurl gives a stated size of 0 as no size at all;
// after a stat that succeeded that can only be an empty file, since SFTP
// servers state the size of a regular file, so it counts as 0.
std::int64_t RemoteFileSize(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  if (curl_easy_perform(handle) != CURLE_OK) return net::kSizeUnknown;
  curl_off_t size = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK)
    return net::kSizeUnknown;
  return size < 0 ? 0 : size;
}

// The size the server stated for a download; kSizeUnknown when it did not.
std::int64_t StatedDownloadSize(CURL* handle) {
  curl_off_t size = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
    return net::kSizeUnknown;
  return size;
}

}  // namespace

std::size_t SftpReadBlock(char* buffer, std::size_t size, std::size_t count, void* file) {
  auto* stream = static_cast<std::FILE*>(file);
  std::size_t read = std::fread(buffer, 1, size * count, stream);
  // A read error must not look like the end of the file: that would send a
  // cut file and report success.
  if (read == 0 && std::ferror(stream)) return CURL_READFUNC_ABORT;
  return read;
}

int SftpReportProgress(void*, std::int64_t, std::int64_t, std::int64_t uploadTotal,
                       std::int64_t uploaded) {
  if (progressState.reported && progressState.uploaded == uploaded) return 0;
  progressState.reported = true;
  progressState.uploaded = uploaded;
  std::printf("Uploaded: %d / %d\n", static_cast<std::int32_t>(uploaded),
              static_cast<std::int32_t>(uploadTotal));
  return 0;
}

std::size_t SftpWriteBlock(char* data, std::size_t size, std::size_t count, void* destination) {
  auto* record = static_cast<ftpfile*>(destination);
  if (!record->stream->Write(data, size * count)) return 0;  // CURLE_WRITE_ERROR
  return size * count;
}

int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 std::string* sizeCheckLine) {
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (Empty(remoteDir) || Empty(remoteFile)) return kSftpBadRemoteName;
  std::string path = LocalPath(localDir, localFile);
  if (path.size() > kSftpMaxLocalPath) return kSftpLocalFileError;
  // Only a regular file is sent, and nothing waits on a named pipe.
  struct stat status {};
  OpenFile local;
  if (local.Open(path, &status) != 0) return kSftpLocalFileError;
  std::FILE* file = fdopen(local.fd(), "rb");
  if (file == nullptr) return kSftpLocalFileError;
  local.Release();
  std::setvbuf(file, nullptr, _IONBF, 0);  // libcurl reads big blocks itself

  int result = CURLE_OK;
  {
    net::EnsureCurlGlobalState();
    GlobalUse global(CURL_GLOBAL_DEFAULT);
    std::string host;
    long port = 0;
    net::TraceMasker masker;  // outlives the handle: its cleanup still traces
    if (global.result() != CURLE_OK) {
      result = global.result();
    } else if (Empty(server) || !net::SplitServerText(server, kSftpPort, host, port)) {
      result = CURLE_URL_MALFORMAT;
    } else if (net::EasyHandle handle{curl_easy_init()}; !handle) {
      result = CURLE_OUT_OF_MEMORY;
    } else {
      CURL* h = handle.get();
      progressState = {};
      net::TraceToStandardError(h, masker);
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, SftpReportProgress);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, SftpReadBlock);
      curl_easy_setopt(h, CURLOPT_READDATA, file);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      std::string url = SftpUrl(host, port, remoteDir, remoteFile);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "sftp");
      SetCredentials(h, user, password);
      curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
      if (!SetHostKeyCheck(h)) {
        std::fprintf(stderr, "Tolvane: no known-hosts file is set; the server cannot be checked\n");
        result = CURLE_PEER_FAILED_VERIFICATION;
      } else {
        result = curl_easy_perform(h);
        std::string line;
        if (result == CURLE_OK)
          result = net::CheckTransferSize(net::TransferDirection::Upload, status.st_size,
                                          RemoteFileSize(h), line);
        if (sizeCheckLine != nullptr) *sizeCheckLine = line;
      }
    }
  }
  std::fclose(file);
  return result;
}

int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine) {
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (remoteDir == nullptr || Empty(remoteFile)) return kSftpBadRemoteName;

  int result = CURLE_OK;
  {
    net::EnsureCurlGlobalState();
    GlobalUse global(CURL_GLOBAL_ALL);
    std::string path = LocalPath(localDir, localFile);
    net::DownloadFile download;
    ftpfile record{localDir, localFile, &download};
    std::string host;
    long port = 0;
    net::TraceMasker masker;  // outlives the handle: its cleanup still traces
    if (Empty(server) || !net::SplitServerText(server, kSftpPort, host, port)) {
      result = CURLE_URL_MALFORMAT;
    } else if (path.size() > kSftpMaxLocalPath || !download.Create(path)) {
      result = CURLE_WRITE_ERROR;
    } else if (net::EasyHandle handle{curl_easy_init()}; !handle) {
      result = CURLE_OUT_OF_MEMORY;
    } else {
      CURL* h = handle.get();
      std::string url = SftpUrl(host, port, remoteDir, remoteFile);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "sftp");
      SetCredentials(h, user, password);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, SftpWriteBlock);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &record);
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
      curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_ANY));
      net::TraceToStandardError(h, masker);
      if (!SetHostKeyCheck(h)) {
        std::fprintf(stderr, "Tolvane: no known-hosts file is set; the server cannot be checked\n");
        result = CURLE_PEER_FAILED_VERIFICATION;
      } else {
        result = curl_easy_perform(h);
        // libcurl may have seen the short file itself (18): the check
        // still gives its line.
        std::string line;
        if ((result == CURLE_OK || result == CURLE_PARTIAL_FILE) &&
            net::CheckTransferSize(net::TransferDirection::Download, download.Bytes(),
                                   StatedDownloadSize(h), line) != 0)
          result = net::kTransferSizeMismatch;
        if (sizeCheckLine != nullptr) *sizeCheckLine = line;
      }
    }
    // A short file is never renamed into place.
    if (result == CURLE_OK && !download.Commit()) result = CURLE_WRITE_ERROR;
  }
  if (result != CURLE_OK) std::fprintf(stderr, "curl told us %d\n", result);
  return result;
}

}  // namespace tolvane
