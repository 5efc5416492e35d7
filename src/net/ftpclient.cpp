#include "net/ftpclient.h"

#include <fnmatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/progress.h"
#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/ftplisting.h"
#include "net/resumejournal.h"
#include "net/transferlimits.h"
#include "net/transfersize.h"
#include "platform/fileops.h"
#include "platform/regularfile.h"
#include "platform/stoprequest.h"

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

// The same for the end of a remote copy read back before an upload
// continues it: never more than the check's bytes.
std::size_t CollectTail(char* data, std::size_t size, std::size_t count, void* text) {
  auto* tail = static_cast<std::string*>(text);
  if (tail->size() + size * count > net::kResumeCheckBytes) return 0;
  tail->append(data, size * count);
  return size * count;
}

// Lets go of a transfer's checkpoint when it ends, whichever way.
class CheckpointScope {
 public:
  explicit CheckpointScope(net::TransferWatch& watch) : watch_(watch) {}
  ~CheckpointScope() { watch_.SetCheckpoint({}); }
  CheckpointScope(const CheckpointScope&) = delete;
  CheckpointScope& operator=(const CheckpointScope&) = delete;

 private:
  net::TransferWatch& watch_;
};

// The local side of a download: the temporary file, the size the server
// stated for the whole file (SIZE), and why the data was refused.
struct DownloadSink {
  net::DownloadFile* file = nullptr;
  net::CurlPacing* pacer = nullptr;
  std::string folder;
  const std::int64_t* statedSize = nullptr;
  bool spaceChecked = false;
  std::string refusal;
  int refusalCode = 0;
};

// The bytes the local file holds from its start, a resumed partial file's
// included.
std::int64_t Held(const net::DownloadFile& file) {
  return static_cast<std::int64_t>(file.Contiguous());
}

std::size_t ToDownload(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<DownloadSink*>(context);
  if (!sink->pacer->Admit(size * count))
    return CURL_WRITEFUNC_PAUSE;
  const std::int64_t bytes = static_cast<std::int64_t>(size * count);
  const std::int64_t stated = *sink->statedSize;
  // The local disk may be shared with the detector: a file that does not
  // fit in the space free there is not begun.
  if (!sink->spaceChecked && stated >= 0) {
    sink->spaceChecked = true;
    // Now the size is known: the report of the download gets it.
    Progress().Begin(ProgressUnit::Bytes, stated);
    Progress().Done(Held(*sink->file));
    std::uint64_t freeBytes = 0;
    const std::int64_t need = stated - Held(*sink->file);
    if (FreeSpace(sink->folder, freeBytes) == 0 && need > 0 &&
        static_cast<std::uint64_t>(need) > freeBytes) {
      sink->refusal = "Not enough free space for " + sink->file->Target() + ": " +
                      std::to_string(stated) + " bytes stated, " + std::to_string(freeBytes) +
                      " bytes free";
      sink->refusalCode = CURLE_WRITE_ERROR;
      return 0;
    }
  }
  // Never more than the server said the file holds: a source that goes on
  // (a device, a server that lies) would fill the disk.
  if (stated >= 0 && Held(*sink->file) + bytes > stated) {
    sink->refusal = "Size check failed while fetching: the server sends more than the " +
                    std::to_string(stated) + " bytes it stated";
    sink->refusalCode = net::kTransferSizeMismatch;
    return 0;
  }
  if (!sink->file->Write(data, size * count)) return 0;
  Progress().Done(Held(*sink->file));
  return size * count;
}

// The local side of an upload: the file, and how far into it the data sent
// so far reaches.
struct UploadSource {
  std::FILE* stream = nullptr;
  std::int64_t position = 0;
  net::TransferWatch* watch = nullptr;
};

std::size_t FromFile(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* upload = static_cast<UploadSource*>(source);
  if (!upload->watch->Pace().Admit(size * count))
    return CURL_READFUNC_PAUSE;
  std::size_t read = std::fread(buffer, 1, size * count, upload->stream);
  if (read == 0 && std::ferror(upload->stream)) return CURL_READFUNC_ABORT;
  if (read == 0) upload->watch->DataSent();
  upload->position += static_cast<std::int64_t>(read);
  Progress().Done(upload->position);
  return read;
}

// The wait before a new attempt: 1 s, then twice as long each time, at most
// 30 s. False when a stop was asked for meanwhile.
bool WaitBeforeRetry(int retry) {
  const int seconds = std::min(1 << std::min(retry - 1, 5), 30);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!StopRequested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return true;
    pollfd stop{StopDescriptor(), POLLIN, 0};
    poll(&stop, stop.fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return false;
}

// The size in a reply to SIZE ("213 20983865"); kSizeUnknown for any other.
std::int64_t SizeOf(const std::string& reply) {
  if (!reply.starts_with("213 ")) return net::kSizeUnknown;
  char* end = nullptr;
  long long size = std::strtoll(reply.c_str() + 4, &end, 10);
  return end != reply.c_str() + 4 && size >= 0 ? size : net::kSizeUnknown;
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
  net::TransferLimits limits;  // of the node, for the operation in hand
  net::Bandwidth bandwidth;     // in force when it began
  std::string host;
  long port = kFtpPort;
  std::string currentDirectory;
  int lastError = 0;
  std::string errorText;
  bool serverRefused = false;
  std::string lastResponse;
  bool repliedThisCall = false;
  std::string lastReplyThisCall;
  // The file's size as the SIZE of the transfer in hand gave it.
  std::int64_t sizeReply = net::kSizeUnknown;
  std::string sizeCheckLine;

  static std::size_t OnReply(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0]))) {
      state->lastResponse = line;
      state->lastReplyThisCall = line;
      state->repliedThisCall = true;
      if (state->watch.LastCommand() == "SIZE") state->sizeReply = SizeOf(line);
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

  // The node's limits as they stand now, for the operation about to start:
  // the stall and connect limits, and the bandwidth of this time of day,
  // which the transfers keep to (net::CurlPacing). Under a limit the blocks
  // are cut down to an eighth of a second's worth, and so is the socket
  // buffer of a download, so that the link never carries a burst.
  net::TransferLimits TakeLimits() {
    limits = net::TransferLimitsFor(node);
    watch.SetLimits(limits.stallSeconds, limits.connectSeconds);
    CURL* h = handle.get();
    watch.ApplyLimits(h);
    bandwidth = limits.bandwidth.At(std::time(nullptr));
    constexpr long kSmallestUploadBuffer = 16 * 1024;  // libcurl's floor for each
    constexpr long kSmallestDownloadBuffer = 1024;
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                     bandwidth.upload > 0 ? std::clamp(static_cast<long>(bandwidth.upload / 8),
                                                       kSmallestUploadBuffer, kUploadBufferSize)
                                          : kUploadBufferSize);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                     bandwidth.download > 0
                         ? std::clamp(static_cast<long>(bandwidth.download / 8),
                                      kSmallestDownloadBuffer, kDownloadBufferSize)
                         : kDownloadBufferSize);
    return limits;
  }

  // The data connection of a download under a limit gets a small receive
  // buffer (the server connects to us: the socket is an accepted one).
  static int SetSocketOptions(void* self, curl_socket_t socket, curlsocktype purpose) {
    auto* state = static_cast<State*>(self);
    const std::int64_t limit = state->bandwidth.download;
    if (purpose == CURLSOCKTYPE_ACCEPT && limit > 0 && state->watch.Pace().Limited()) {
      int size = static_cast<int>(std::clamp<std::int64_t>(limit / 8, 4096, 4 << 20));
      setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return CURL_SOCKOPT_OK;
  }

  void ResetTransferOptions() {
    TakeLimits();
    watch.Pace().Start(nullptr, net::TransferDirection::Download);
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
    sizeReply = net::kSizeUnknown;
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

  // The server's size (SIZE) and modification time (MDTM, in seconds) of a
  // file, through a request without body: the stamp of the resume
  // journal's proof. `stamp` has no size when the server gives either not.
  int RemoteStamp(const std::string& url, net::FileStamp& stamp) {
    stamp = {};
    ResetTransferOptions();
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_FILETIME, 1L);
    int result = Perform(url);
    curl_easy_setopt(h, CURLOPT_FILETIME, 0L);
    curl_off_t modified = -1;
    if (result == 0 && StatedDownloadSize() >= 0 &&
        curl_easy_getinfo(h, CURLINFO_FILETIME_T, &modified) == CURLE_OK && modified >= 0)
      stamp = {StatedDownloadSize(), static_cast<std::int64_t>(modified)};
    return result;
  }

  // The remote file's bytes from `start` to its end (REST and RETR), to
  // compare before an upload continues it; more than the check's bytes
  // fail.
  int ReadTail(const std::string& url, std::uint64_t start, std::string& tail) {
    tail.clear();
    ResetTransferOptions();
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectTail);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &tail);
    curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(start));
    int result = Perform(url);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    return result;
  }

  // A remote file's path as the resume journal keys it.
  static std::string JournalPath(const std::string& directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    return (directory == "/" ? directory : directory + "/") + std::string(name);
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

  // Whether an attempt failed because its connection stalled or dropped
  // (reset, broken, ended before the data did, or not to be made again),
  // so that another attempt may get further; never after the server's
  // refusal. A reset data connection shows as 56, as 18 when the system
  // has already taken the reset's error away, or as 10 when the server's
  // 426 for it came first.
  static bool WorthAnotherAttempt(int code) {
    switch (code) {
      case CURLE_FTP_ACCEPT_FAILED:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return true;
      default:
        return false;
    }
  }

  // Whether what a failed transfer moved stays for a later request (the
  // resume journal's entry, a download's partial file): when the link
  // failed under its last attempt, or a stop ended it.
  static bool WorthResuming(int code) {
    return code != 0 && (code == CURLE_ABORTED_BY_CALLBACK || WorthAnotherAttempt(code));
  }

  // Before the next attempt of a transfer: the wait, its line and its
  // report. False when a stop ended the wait.
  bool NextAttempt(int retry, int retries, int error, std::int64_t from) {
    if (!WaitBeforeRetry(retry)) return false;
    Note("Retry " + std::to_string(retry) + " of " + std::to_string(retries) + " after error " +
         std::to_string(error) + ", from byte " + std::to_string(from));
    Progress().Retrying(retry);
    return true;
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
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, State::SetSocketOptions);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &s);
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
  const std::string url = s.DirectoryUrl(directory) + net::EncodePathSegments(name);
  // A transfer for a node of the network list may continue an earlier
  // attempt's partial file: the source's SIZE and MDTM are its proof.
  net::ResumeJournal journal = net::ResumeJournal::OfStation();
  const net::ResumeKey key{net::TransferDirection::Download, s.node, localPath,
                           State::JournalPath(directory, name)};
  std::optional<net::ResumeEntry> entry;
  bool opened = false;
  if (s.node.empty()) {
    opened = download.Create(localPath);
  } else {
    net::FileStamp remote;
    const int code = s.RemoteStamp(url, remote);
    if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK) return code;
    entry = journal.Find(key);
    std::uint64_t offset = 0;
    bool resumed = false;
    opened = net::OpenDownloadFile(download, entry, key, remote, offset, resumed);
    if (opened && resumed) s.Note(net::ResumingLine(offset, remote.size));
    s.ResetTransferOptions();
  }
  if (!opened)
    return s.Done(CURLE_WRITE_ERROR, "The local file \"" + localPath + "\" cannot be written");
  CheckpointScope checkpoints(s.watch);
  if (entry) {
    net::SaveDownloadCheckpoint(journal, entry, download, download.Contiguous());
    s.watch.SetCheckpoint(
        [&] { net::SaveDownloadCheckpoint(journal, entry, download, download.Contiguous()); });
  }
  Progress().Begin(ProgressUnit::Bytes, -1);
  DownloadSink sink;
  sink.file = &download;
  std::size_t slash = localPath.rfind('/');
  sink.folder = slash == std::string::npos ? "." : localPath.substr(0, slash + 1);
  sink.statedSize = &s.sizeReply;
  sink.pacer = &s.watch.Pace();
  // Each attempt asks for the rest after the bytes already here.
  int result = 0;
  std::int64_t resumedFrom = 0;
  for (int retry = 0;; ++retry) {
    net::TransferLimits limits = s.TakeLimits();
    resumedFrom = Held(download);
    if (retry > 0 && !s.NextAttempt(retry, limits.retries, result, resumedFrom)) {
      result = s.Done(CURLE_ABORTED_BY_CALLBACK, {});
      break;
    }
    s.ResetTransferOptions();
    curl_easy_setopt(s.handle.get(), CURLOPT_WRITEFUNCTION, ToDownload);
    curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, &sink);
    sink.spaceChecked = false;
    s.watch.Pace().Start(&s.limits.bandwidth, net::TransferDirection::Download);
    curl_easy_setopt(s.handle.get(), CURLOPT_RESUME_FROM_LARGE,
                     static_cast<curl_off_t>(resumedFrom));
    result = s.Perform(url);
    curl_easy_setopt(s.handle.get(), CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(s.handle.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    // libcurl takes no more than the size stated and then drops the data
    // connection; a server that had more to send answers that with a
    // failure (426) although every stated byte is here.
    if (result == CURLE_PARTIAL_FILE && s.sizeReply >= 0 && Held(download) == s.sizeReply) {
      sink.refusal = "Size check failed while fetching: the server sends more than the " +
                     std::to_string(s.sizeReply) + " bytes it stated";
      sink.refusalCode = net::kTransferSizeMismatch;
    }
    if (sink.refusalCode != 0 || result == 0 || retry >= limits.retries ||
        !s.WorthAnotherAttempt(result))
      break;
  }
  // A refused download keeps nothing, nor its journal entry.
  if (sink.refusalCode != 0) {
    int code = 0;
    if (sink.refusalCode == net::kTransferSizeMismatch) {
      code = s.SizeMismatch(sink.refusal);
    } else {
      s.Note(sink.refusal);
      code = s.Done(sink.refusalCode, sink.refusal);
    }
    return net::EndDownload(journal, entry, download, code, false);
  }
  const bool worthResuming = State::WorthResuming(result);
  // libcurl may have seen the short file itself (18): the check still gives
  // its line. A short file is never renamed into place. The size stated is
  // the whole file's (SIZE), else what the last attempt was told to expect.
  std::string line;
  std::int64_t stated = s.sizeReply;
  if (stated < 0 && s.StatedDownloadSize() >= 0) stated = s.StatedDownloadSize() + resumedFrom;
  if ((result == 0 || result == CURLE_PARTIAL_FILE) &&
      net::CheckTransferSize(net::TransferDirection::Download, Held(download), stated, line) != 0)
    return net::EndDownload(journal, entry, download, s.SizeMismatch(line), worthResuming);
  if (result != 0) return net::EndDownload(journal, entry, download, result, worthResuming);
  if (net::EndDownload(journal, entry, download, 0, false) != 0)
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
  UploadSource source;
  if (local.Open(localPath, &status) != 0 || (source.stream = fdopen(local.fd(), "rb")) == nullptr)
    return s.Done(CURLE_READ_ERROR, "The local file \"" + localPath + "\" cannot be read");
  local.Release();
  std::setvbuf(source.stream, nullptr, _IONBF, 0);
  const std::int64_t size = status.st_size;
  const std::string url = s.DirectoryUrl(directory) + net::EncodePathSegments(name);
  // A transfer for a node of the network list may continue an earlier
  // attempt's remote copy: only one that proves to be that attempt's, of
  // this very source, by its SIZE and MDTM and its last bytes read back.
  net::ResumeJournal journal = net::ResumeJournal::OfStation();
  const net::ResumeKey key{net::TransferDirection::Upload, s.node, localPath,
                           State::JournalPath(directory, name)};
  std::optional<net::ResumeEntry> entry;
  std::int64_t resumeAt = 0;
  if (!s.node.empty()) {
    const net::FileStamp stamp = net::LocalStamp(status);
    entry = journal.Find(key);
    if (entry && entry->source == stamp) {
      net::FileStamp remote;
      int code = s.RemoteStamp(url, remote);
      std::string tail;
      if (code == 0 && remote.size > 0 && net::PartialIsOurs(*entry, stamp, remote)) {
        code =
            s.ReadTail(url, net::ResumeCheckStart(static_cast<std::uint64_t>(remote.size)), tail);
        if (code == 0 && net::TailMatches(fileno(source.stream),
                                          static_cast<std::uint64_t>(remote.size), tail)) {
          resumeAt = remote.size;
          entry->partial = remote;
          s.Note(net::ResumingLine(static_cast<std::uint64_t>(resumeAt), size));
        }
      }
      if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK) {
        std::fclose(source.stream);
        return code;
      }
    }
    if (resumeAt == 0) entry = net::ResumeEntry{key, stamp, {0, 0}, {}, 0};
    journal.Save(*entry);
  }
  Progress().Begin(ProgressUnit::Bytes, size);
  // Each new attempt appends what the server's copy lacks.
  int result = 0;
  for (int retry = 0;; ++retry) {
    net::TransferLimits limits = s.TakeLimits();
    std::int64_t from = resumeAt;
    if (retry > 0) {
      std::int64_t remote = s.RemoteFileSize(url);
      // A server that cannot tell, or holds more than this file, gets it whole.
      from = remote >= 0 && remote <= size ? remote : 0;
      if (entry && from > entry->partial.size) {
        entry->partial.size = from;
        journal.Save(*entry);
      }
      if (!s.NextAttempt(retry, limits.retries, result, from)) {
        result = s.Done(CURLE_ABORTED_BY_CALLBACK, {});
        break;
      }
    }
    if (fseeko(source.stream, static_cast<off_t>(from), SEEK_SET) != 0) {
      result = s.Done(CURLE_READ_ERROR, "The local file \"" + localPath + "\" cannot be read");
      break;
    }
    source.position = from;
    source.watch = &s.watch;
    s.ResetTransferOptions();
    s.watch.Pace().Start(&s.limits.bandwidth, net::TransferDirection::Upload);
    CURL* h = s.handle.get();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_APPEND, from > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, FromFile);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size - from));
    result = s.Perform(url);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_APPEND, 0L);
    if (result == 0 || retry >= limits.retries || !s.WorthAnotherAttempt(result)) break;
  }
  std::fclose(source.stream);
  if (entry && !State::WorthResuming(result)) journal.Remove(key);
  if (result != 0) return result;
  std::string line;
  if (net::CheckTransferSize(net::TransferDirection::Upload, size, s.RemoteFileSize(url), line) !=
      0)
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
