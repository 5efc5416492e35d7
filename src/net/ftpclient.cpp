#include "net/ftpclient.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/ftplisting.h"
#include "net/transferlimits.h"
#include "net/transfersize.h"
#include "platform/regularfile.h"

namespace tolvane {
namespace {

constexpr long kFtpPort = 21;
constexpr long kUploadBufferSize = 2L * 1024 * 1024;
constexpr long kDownloadBufferSize = 512L * 1024;

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

std::size_t ToDownload(char* data, std::size_t size, std::size_t count, void* file) {
  return static_cast<net::DownloadFile*>(file)->Write(data, size * count) ? size * count : 0;
}

std::size_t FromFile(char* buffer, std::size_t size, std::size_t count, void* file) {
  auto* stream = static_cast<std::FILE*>(file);
  std::size_t read = std::fread(buffer, 1, size * count, stream);
  if (read == 0 && std::ferror(stream)) return CURL_READFUNC_ABORT;
  return read;
}

// A 4xx or 5xx reply: the server refused the command.
bool IsRefusalReply(const std::string& reply) {
  return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') &&
         std::isdigit(static_cast<unsigned char>(reply[1])) &&
         std::isdigit(static_cast<unsigned char>(reply[2]));
}

}  // namespace

struct FtpClient::State {
  net::TransferWatch watch{"FTP"};  // made before the handle, which traces until its cleanup
  net::EasyHandle handle;
  // Its connection cache keeps the control connection between operations.
  net::MultiHandle multi;
  std::string node;
  std::function<void(const std::string&)> noteSink;
  std::string host;
  long port = kFtpPort;
  std::string currentDirectory;
  int lastError = 0;
  std::string errorText;
  bool serverRefused = false;
  std::string lastResponse;
  bool repliedThisCall = false;
  std::string lastReplyThisCall;
  std::string sizeCheckLine;

  static std::size_t OnReply(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0]))) {
      state->lastResponse = line;
      state->lastReplyThisCall = line;
      state->repliedThisCall = true;
    }
    return size * count;
  }

  // "/a/b" from the server's root, "a/b" from the login folder.
  std::string Resolve(std::string_view path) const {
    bool absolute = !path.empty() && path.front() == '/';
    std::string joined = absolute ? std::string(path) : currentDirectory + "/" + std::string(path);
    bool fromRoot = absolute || (!currentDirectory.empty() && currentDirectory.front() == '/');
    std::string clean;
    std::size_t start = 0;
    while (start <= joined.size()) {
      std::size_t end = joined.find('/', start);
      if (end == std::string::npos) end = joined.size();
      if (end > start) {
        if (!clean.empty()) clean += '/';
        clean += joined.substr(start, end - start);
      }
      start = end + 1;
    }
    return fromRoot ? "/" + clean : clean;
  }

  // Splits a remote path at its last '/': the folder it names, resolved
  // ("/name" is in the root; no '/' means the current folder), and in
  // `name` what follows.
  std::string SplitRemotePath(std::string_view path, std::string_view& name) const {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      name = path;
      return currentDirectory;
    }
    name = path.substr(slash + 1);
    return slash == 0 ? Resolve("/") : Resolve(path.substr(0, slash));
  }

  // The URL of a directory, ending in '/': libcurl changes into each segment
  // from the login folder; "%2F" first makes the path start at the root.
  std::string DirectoryUrl(const std::string& directory) const {
    std::string url = "ftp://" + host + ":" + std::to_string(port) + "/";
    std::string_view rest = directory;
    if (!rest.empty() && rest.front() == '/') {
      url += "%2F/";
      rest.remove_prefix(1);
    }
    if (!rest.empty()) url += net::EncodePathSegments(rest) + "/";
    return url;
  }

  void Note(const std::string& line) const {
    if (noteSink) noteSink(line);
  }

  // The node's limits as they stand now, for the operation about to start.
  net::TransferLimits TakeLimits() {
    net::TransferLimits limits = net::TransferLimitsFor(node);
    watch.SetLimits(limits.stallSeconds, limits.connectSeconds);
    watch.ApplyLimits(handle.get());
    return limits;
  }

  void ResetTransferOptions() {
    TakeLimits();
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    repliedThisCall = false;
    lastReplyThisCall.clear();
    sizeCheckLine.clear();
  }

  // The size the server gives for a file now: SIZE, through a request
  // without body on the open connection. kSizeUnknown when it gives none
  // (a server without SIZE, or a drop box that moved the file away).
  std::int64_t RemoteFileSize(const std::string& url) {
    ResetTransferOptions();
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    if (PerformWatched(multi.get(), handle.get(), watch) != CURLE_OK) return net::kSizeUnknown;
    return StatedDownloadSize();
  }

  // The size the server stated for the download just made (for a request
  // without body: the file's SIZE).
  std::int64_t StatedDownloadSize() {
    curl_off_t size = -1;
    if (curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK ||
        size < 0)
      return net::kSizeUnknown;
    return size;
  }

  // A failed size check: the transfer's error, with its line.
  int SizeMismatch(const std::string& line) {
    int result = Done(net::kTransferSizeMismatch, line);
    sizeCheckLine = line;
    return result;
  }

  int Perform(const std::string& url) {
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    int result = PerformWatched(multi.get(), handle.get(), watch);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      std::string line = watch.StallLine();
      Note(line);
      return Done(result, line);
    }
    return Done(result, {});
  }

  int Done(int code, std::string_view what) {
    lastError = code;
    if (code == CURLE_OK) {
      errorText.clear();
      serverRefused = false;
      return 0;
    }
    // A stall or a stop is no refusal, whatever the server said last.
    serverRefused = repliedThisCall && IsRefusalReply(lastReplyThisCall) &&
                    code != CURLE_OPERATION_TIMEDOUT && code != CURLE_ABORTED_BY_CALLBACK;
    errorText = what.empty() ? curl_easy_strerror(static_cast<CURLcode>(code)) : std::string(what);
    if (serverRefused) errorText += "\n" + lastReplyThisCall;
    return code;
  }
};

FtpClient::FtpClient() : state_(std::make_unique<State>()) {}

FtpClient::~FtpClient() {
  Close();
}

int FtpClient::Open(std::string_view server, std::string_view user, std::string_view password,
                    std::string_view node) {
  Close();
  State& s = *state_;
  s.repliedThisCall = false;
  s.node = std::string(node);
  if (!net::SplitServerText(server, kFtpPort, s.host, s.port))
    return s.Done(CURLE_URL_MALFORMAT,
                  "The server name \"" + std::string(server) + "\" is not valid");
  net::EnsureCurlGlobalState();
  s.handle.reset(curl_easy_init());
  s.multi.reset(curl_multi_init());
  if (!s.handle || !s.multi) {
    Close();
    return s.Done(CURLE_OUT_OF_MEMORY, {});
  }
  CURL* h = s.handle.get();
  std::string userText(user);
  std::string passwordText(password);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(h, CURLOPT_FTPPORT, "-");  // active mode
  curl_easy_setopt(h, CURLOPT_USERNAME, userText.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, passwordText.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, State::OnReply);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  s.watch.Install(h);
  s.ResetTransferOptions();
  // Logging in without a transfer: connect, USER, PASS, PWD.
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  int result = s.Perform(s.DirectoryUrl(""));
  if (result != 0) Close();
  return result;
}

int FtpClient::ChangeDirectory(std::string_view directory) {
  State& s = *state_;
  if (!IsOpen()) return s.Done(CURLE_FAILED_INIT, "No FTP connection is open");
  std::string target = s.Resolve(directory);
  s.ResetTransferOptions();
  // Without a transfer libcurl only changes into the URL's directories.
  curl_easy_setopt(s.handle.get(), CURLOPT_NOBODY, 1L);
  int result = s.Perform(s.DirectoryUrl(target));
  if (result == 0) s.currentDirectory = target;
  return result;
}

int FtpClient::List(std::string_view pattern, std::vector<FtpEntry>& entries) {
  entries.clear();
  State& s = *state_;
  if (!IsOpen()) return s.Done(CURLE_FAILED_INIT, "No FTP connection is open");
  std::string_view glob;
  std::string directory = s.SplitRemotePath(pattern, glob);
  std::string globText = glob.empty() ? "*" : std::string(glob);
  std::string url = s.DirectoryUrl(directory);

  std::string listing;
  s.ResetTransferOptions();
  curl_easy_setopt(s.handle.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, &listing);
  curl_easy_setopt(s.handle.get(), CURLOPT_CUSTOMREQUEST, "MLSD");
  int result = s.Perform(url);
  bool machineListing = true;
  if (result != 0 && s.serverRefused && s.lastReplyThisCall.rfind("50", 0) == 0) {
    // A server without MLSD: its LIST listing, Unix or DOS form.
    listing.clear();
    machineListing = false;
    s.ResetTransferOptions();
    curl_easy_setopt(s.handle.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, &listing);
    result = s.Perform(url);
  }
  if (result != 0) return result;

  for (FtpEntry& entry : ParseFtpListing(listing, machineListing))
    if (fnmatch(globText.c_str(), entry.name.c_str(), 0) == 0) entries.push_back(std::move(entry));
  return 0;
}

int FtpClient::GetFile(std::string_view remoteFile, const std::string& localPath) {
  State& s = *state_;
  if (!IsOpen()) return s.Done(CURLE_FAILED_INIT, "No FTP connection is open");
  std::string_view name;
  std::string directory = s.SplitRemotePath(remoteFile, name);
  if (name.empty()) return s.Done(CURLE_REMOTE_FILE_NOT_FOUND, "No remote file name is given");
  net::DownloadFile download;
  s.ResetTransferOptions();
  if (!download.Create(localPath))
    return s.Done(CURLE_WRITE_ERROR, "The local file \"" + localPath + "\" cannot be written");
  curl_easy_setopt(s.handle.get(), CURLOPT_WRITEFUNCTION, ToDownload);
  curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, &download);
  int result = s.Perform(s.DirectoryUrl(directory) + net::EncodePathSegments(name));
  curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, nullptr);
  // libcurl may have seen the short file itself (18): the check still gives
  // its line. A short file is never renamed into place.
  std::string line;
  if ((result == 0 || result == CURLE_PARTIAL_FILE) &&
      net::CheckTransferSize(net::TransferDirection::Download, download.Bytes(),
                             s.StatedDownloadSize(), line) != 0)
    return s.SizeMismatch(line);
  if (result != 0) return result;
  if (!download.Commit())
    return s.Done(CURLE_WRITE_ERROR, "The local file \"" + localPath + "\" cannot be written");
  return 0;
}

int FtpClient::PutFile(const std::string& localPath, std::string_view remoteFile) {
  State& s = *state_;
  if (!IsOpen()) return s.Done(CURLE_FAILED_INIT, "No FTP connection is open");
  std::string_view name;
  std::string directory = s.SplitRemotePath(remoteFile, name);
  s.ResetTransferOptions();
  if (name.empty()) return s.Done(CURLE_UPLOAD_FAILED, "No remote file name is given");
  // Only a regular file is sent, and nothing waits on a named pipe.
  struct stat status {};
  OpenFile local;
  std::FILE* file = nullptr;
  if (local.Open(localPath, &status) != 0 || (file = fdopen(local.fd(), "rb")) == nullptr)
    return s.Done(CURLE_READ_ERROR, "The local file \"" + localPath + "\" cannot be read");
  local.Release();
  std::setvbuf(file, nullptr, _IONBF, 0);
  CURL* h = s.handle.get();
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, FromFile);
  curl_easy_setopt(h, CURLOPT_READDATA, file);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
  const std::string url = s.DirectoryUrl(directory) + net::EncodePathSegments(name);
  int result = s.Perform(url);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  std::fclose(file);
  if (result != 0) return result;
  std::string line;
  if (net::CheckTransferSize(net::TransferDirection::Upload, status.st_size, s.RemoteFileSize(url),
                             line) != 0)
    return s.SizeMismatch(line);
  return s.Done(0, {});
}

void FtpClient::SetNoteSink(std::function<void(const std::string&)> sink) {
  state_->noteSink = std::move(sink);
}

void FtpClient::Close() {
  // The connection cache's cleanup says QUIT on a control connection that
  // is still good (one given up after a stall or a stop is only dropped).
  state_->multi.reset();
  state_->handle.reset();
  state_->currentDirectory.clear();
}

bool FtpClient::IsOpen() const {
  return state_->handle != nullptr;
}
const std::string& FtpClient::CurrentDirectory() const {
  return state_->currentDirectory;
}
int FtpClient::LastError() const {
  return state_->lastError;
}
const std::string& FtpClient::ErrorText() const {
  return state_->errorText;
}
bool FtpClient::LastErrorIsServerRefusal() const {
  return state_->serverRefused;
}
const std::string& FtpClient::LastResponse() const {
  return state_->lastResponse;
}
const std::string& FtpClient::SizeCheckLine() const {
  return state_->sizeCheckLine;
}

void FtpClient::LastResponse(char* buffer, std::size_t size) const {
  if (buffer == nullptr || size == 0) return;
  std::size_t length = std::min(size - 1, state_->lastResponse.size());
  std::memcpy(buffer, state_->lastResponse.data(), length);
  buffer[length] = '\0';
}

}  // namespace tolvane
