#include "net/sftp.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/progress.h"
#include "net/curlsupport.h"
#include "net/downloadfile.h"
#include "net/pacer.h"
#include "net/resumejournal.h"
#include "net/sftpsession.h"
#include "net/sshchannel.h"
#include "net/transferlimits.h"
#include "net/transfersize.h"
#include "platform/fileops.h"
#include "platform/regularfile.h"
#include "platform/settings.h"
#include "platform/stoprequest.h"

namespace tolvane {

namespace {

using net::FileStamp;
using net::LocalStamp;
using net::ResumeEntry;
using net::TransferDirection;

constexpr long kSftpPort = 22;
constexpr int kBadServerText = 3;     // CURLE_URL_MALFORMAT
constexpr int kNoSession = 2;         // CURLE_FAILED_INIT
constexpr int kHostKeyRefused = 60;   // CURLE_PEER_FAILED_VERIFICATION
constexpr int kLocalWriteError = 23;  // CURLE_WRITE_ERROR
// The longest wait before a retry; they grow 1, 2, 4, ... seconds up to it.
constexpr int kLongestRetryWait = 30;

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

// The host and port of a server text, as ssh takes them (an IPv6 address
// without its brackets); false when the text is not valid.
bool SplitServer(const char* server, net::SshEndpoint& endpoint) {
  if (Empty(server) || !net::SplitServerText(server, kSftpPort, endpoint.host, endpoint.port))
    return false;
  if (endpoint.host.front() == '[')
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  return true;
}

void Note(SftpTransferContext& context, const std::string& line) {
  std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
  if (context.note) context.note(line);
}

FileStamp RemoteStamp(const net::SftpAttributes& attributes) {
  if (!attributes.hasSize || attributes.size > static_cast<std::uint64_t>(INT64_MAX)) return {};
  return {static_cast<std::int64_t>(attributes.size),
          attributes.hasTimes ? static_cast<std::int64_t>(attributes.modified) : 0};
}

// One attempt's outcome: its code; whether the link failed under it (it
// stalled or dropped), which is worth another attempt; whether a stop of
// the process ended it.
struct Attempt {
  int code = 0;
  bool linkFailed = false;
  bool stopped = false;
};

constexpr Attempt kStoppedAttempt{net::kStopped, false, true};

// Whether a failed transfer leaves what it moved for a later attempt: when
// the link failed under it, or a stop ended it.
bool WorthResuming(const Attempt& attempt) {
  return attempt.code != 0 && (attempt.linkFailed || attempt.stopped);
}

// Whether the client's lines, before the session began, tell of a
// connection the server or the link dropped rather than one refused.
bool DroppedBeforeSession(const std::string& errors) {
  if (errors.find("Unable to negotiate") != std::string::npos ||
      errors.find("subsystem request failed") != std::string::npos)
    return false;
  for (const char* dropped : {"Connection closed", "Connection reset", "Broken pipe"})
    if (errors.find(dropped) != std::string::npos) return true;
  return false;
}

// What every attempt of one transfer shares.
struct Transfer {
  net::SshEndpoint endpoint;
  net::TransferLimits limits;
  SftpTransferContext& context;
  net::ResumeJournal journal = net::ResumeJournal::OfStation();
  std::optional<ResumeEntry> entry;  // the journal's, then the last attempt's
  int attempt = 0;                   // 0 for the first

  explicit Transfer(SftpTransferContext& transferContext)
      : limits(net::TransferLimitsFor(transferContext.nodeName)), context(transferContext) {
    endpoint.connectSeconds = limits.connectSeconds;
    endpoint.stallSeconds = limits.stallSeconds;
  }

  // Tells where a resumed transfer goes on.
  void NoteResume(std::uint64_t offset, std::int64_t total) {
    if (attempt == 0)
      Note(context, net::ResumingLine(offset, total));
    else
      std::fprintf(stderr, "* sftp: resuming at byte %" PRIu64 " of %" PRId64 "\n", offset, total);
  }
};

// Connects to the server of the transfer's endpoint (from SplitServer) as
// the node says and runs `step` in the SFTP session.
template <typename Step>
Attempt WithSession(Transfer& transfer, const char* user, const char* password, Step&& step) {
  if (StopRequested()) return kStoppedAttempt;
  net::SshEndpoint& endpoint = transfer.endpoint;
  const Settings& settings = ProgramSettings();
  endpoint.knownHostsFile = settings.KnownHostsFile();
  if (endpoint.knownHostsFile.empty()) {
    std::fprintf(stderr, "Tolvane: no known-hosts file is set; the server cannot be checked\n");
    return {kHostKeyRefused, false};
  }
  endpoint.user = user != nullptr ? user : "";
  endpoint.password = password != nullptr ? password : "";
  endpoint.identityFile = settings.SshIdentityFile();
  endpoint.askpassProgram = settings.SshAskpassProgram();

  net::SshChannel channel;
  if (!channel.Start(endpoint)) return {kNoSession, false};
  net::SftpSession session(channel);
  Attempt attempt;
  attempt.code = session.Start();
  if (attempt.code == 0) attempt.code = step(session);
  const net::ChannelEnd end = channel.End();
  channel.Finish();
  if (attempt.code == net::kSessionNotStarted) {
    attempt.code = net::SshFailureCode(channel.Errors());
    attempt.linkFailed = attempt.code == net::kTimedOut ||
                         (attempt.code == kNoSession && DroppedBeforeSession(channel.Errors()));
    std::string diagnosis = net::NegotiationDiagnosis(channel.Errors());
    if (!diagnosis.empty()) std::fprintf(stderr, "%s\n", diagnosis.c_str());
  } else if (attempt.code != 0) {
    attempt.linkFailed = end == net::ChannelEnd::Closed || end == net::ChannelEnd::Stalled;
  }
  if (StopRequested() && attempt.code != 0) attempt = kStoppedAttempt;
  if (attempt.code == net::kTimedOut) Note(transfer.context, "Timed out: " + channel.StallText());
  return attempt;
}

// Waits before a retry; false when a stop came meanwhile.
bool WaitBeforeRetry(int seconds) {
  pollfd stop{StopDescriptor(), POLLIN, 0};
  if (stop.fd < 0) {
    for (int tenth = 0; tenth < seconds * 10 && !StopRequested(); ++tenth) poll(nullptr, 0, 100);
    return !StopRequested();
  }
  return poll(&stop, 1, seconds * 1000) == 0 && !StopRequested();
}

// Runs attempts until one succeeds, one fails in a way another attempt
// cannot mend, or the retries are used up; the last attempt.
template <typename Run>
Attempt WithRetries(Transfer& transfer, Run&& run) {
  for (transfer.attempt = 0;; ++transfer.attempt) {
    Attempt attempt = run();
    if (attempt.code == 0 || !attempt.linkFailed || transfer.attempt >= transfer.limits.retries)
      return attempt;
    const int retry = transfer.attempt + 1;
    const int wait = std::min(1 << std::min(transfer.attempt, 5), kLongestRetryWait);
    Note(transfer.context,
         "Retry " + std::to_string(retry) + " of " + std::to_string(transfer.limits.retries) +
             " in " + std::to_string(wait) + " s after error " + std::to_string(attempt.code));
    Progress().Retrying(retry);
    if (!WaitBeforeRetry(wait)) return kStoppedAttempt;
  }
}

// Whether the remote file's last bytes before `size` are the local file's
// at the same place: an upload continues only after a partial copy that
// holds what it sent.
bool RemoteEndMatches(net::SftpSession& session, const std::string& handle, int fd,
                      std::uint64_t size) {
  const std::uint64_t start = net::ResumeCheckStart(size);
  std::string remote;
  if (start < size &&
      session.ReadExactly(handle, start, static_cast<std::size_t>(size - start), remote) != 0)
    return false;
  return net::TailMatches(fd, size, remote);
}

// The size check after the data went across (net/transfersize.h), with the
// size the server gives for the still open remote file (FSTAT) as its side:
// 0 when they agree, else 18 with the check's line in `line` and on
// standard error, beside the transfer's trace.
int CheckSentSize(net::SftpSession& session, const std::string& handle, std::int64_t localBytes,
                  std::string& line) {
  std::int64_t remoteBytes = net::kSizeUnknown;
  int result = session.FileSize(handle, remoteBytes);
  if (result != 0) return result;
  result = net::CheckTransferSize(TransferDirection::Upload, localBytes, remoteBytes, line);
  if (result != 0) std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
  return result;
}

}  // namespace

std::string UploadedLine(std::int64_t uploaded, std::int64_t total) {
  char line[64];
  std::snprintf(line, sizeof line, "Uploaded: %" PRId64 " / %" PRId64 "\n", uploaded, total);
  return line;
}

UploadProgressLines::UploadProgressLines(std::int64_t total, std::FILE* out)
    : total_(total), out_(out) {}

void UploadProgressLines::Update(std::int64_t uploaded, Clock::time_point now) {
  if (written_ && (uploaded == last_ || now - lastAt_ < std::chrono::seconds(1))) return;
  Write(uploaded, now);
}

void UploadProgressLines::Finish(std::int64_t uploaded) {
  // An upload that never began (no session, no remote file) has no lines.
  if (written_ && uploaded != last_) Write(uploaded, Clock::now());
  std::fflush(out_);
}

void UploadProgressLines::Write(std::int64_t uploaded, Clock::time_point now) {
  std::fputs(UploadedLine(uploaded, total_).c_str(), out_);
  written_ = true;
  last_ = uploaded;
  lastAt_ = now;
}

namespace {

// One upload: what its attempts share, and one attempt in an open session.
struct Upload {
  Transfer& transfer;
  const std::string& path;
  const std::string& target;
  int fd;
  std::int64_t total;
  FileStamp source;
  net::ResumeKey key;
  net::Pacer pacer;
  UploadProgressLines lines;
  std::uint64_t reached = 0;  // where the bytes the server acknowledged end

  Upload(Transfer& t, const std::string& localPath, const std::string& remotePath, int file,
         const struct stat& status)
      : transfer(t),
        path(localPath),
        target(remotePath),
        fd(file),
        total(status.st_size),
        source(LocalStamp(status)),
        key{TransferDirection::Upload, t.context.nodeName, localPath, remotePath},
        pacer(t.limits.bandwidth, TransferDirection::Upload),
        lines(status.st_size) {}

  // Opens the remote file where the transfer goes on: after an earlier
  // attempt's copy when it proves to be that attempt's, of this very
  // source; else cut to length 0, with a new journal entry.
  int Open(net::SftpSession& session, std::string& handle, std::uint64_t& offset) {
    offset = 0;
    // (A server that does not let the copy be read back gets it anew.)
    if (transfer.entry && transfer.entry->source == source &&
        session.OpenForResuming(target, handle) == 0) {
      net::SftpAttributes attributes;
      if (int code = session.Attributes(handle, attributes); code != 0) return code;
      const FileStamp remote = RemoteStamp(attributes);
      if (PartialIsOurs(*transfer.entry, source, remote) &&
          RemoteEndMatches(session, handle, fd, static_cast<std::uint64_t>(remote.size))) {
        offset = static_cast<std::uint64_t>(remote.size);
        transfer.NoteResume(offset, total);
        return 0;
      }
      if (int code = session.Close(handle); code != 0) return code;
    }
    net::SftpAttributes attributes;
    int code = session.OpenForWriting(target, handle);
    if (code == 0) code = session.Attributes(handle, attributes);
    if (code == 0)
      transfer.entry = ResumeEntry{key, source, {0, RemoteStamp(attributes).modified}, {}, 0};
    return code;
  }

  int Run(net::SftpSession& session) {
    std::fprintf(stderr, "* sftp: sending %s to %s\n", path.c_str(), target.c_str());
    std::string handle;
    std::uint64_t offset = 0;
    if (int code = Open(session, handle, offset); code != 0) return code;
    transfer.journal.Save(*transfer.entry);
    reached = offset;
    lines.Update(static_cast<std::int64_t>(offset));
    net::TransferHooks hooks;
    hooks.progress = [&](std::uint64_t held) {
      reached = held;
      lines.Update(static_cast<std::int64_t>(held));
      Progress().Done(static_cast<std::int64_t>(held));
    };
    hooks.checkpoint = [&](std::uint64_t held) {
      transfer.entry->partial.size = static_cast<std::int64_t>(held);
      transfer.journal.Save(*transfer.entry);
    };
    // A station without a limit at any time of day paces nothing.
    hooks.pacer = transfer.limits.bandwidth.Off() ? nullptr : &pacer;
    std::uint64_t acknowledged = 0;
    int code = session.Upload(handle, fd, offset, acknowledged, hooks);
    reached = acknowledged;
    if (code != 0) {
      hooks.checkpoint(acknowledged);
      return code;
    }
    // The local file's size now: one that grew or shrank while it was
    // read does not pass as sent whole.
    struct stat now {};
    if (fstat(fd, &now) == 0)
      code = CheckSentSize(session, handle, now.st_size, transfer.context.sizeCheckLine);
    int closed = session.Close(handle);
    return code != 0 ? code : closed;
  }
};

// One download: what its attempts share, and one attempt in an open
// session.
struct Download {
  Transfer& transfer;
  const std::string& source;
  const std::string& path;
  std::string folder;  // the target's, with its '/'
  net::ResumeKey key;
  net::Pacer pacer;
  net::DownloadFile file;
  bool begun = false;

  Download(Transfer& t, const std::string& remotePath, const std::string& localPath)
      : transfer(t),
        source(remotePath),
        path(localPath),
        folder(localPath.substr(0, localPath.rfind('/') + 1)),
        key{TransferDirection::Download, t.context.nodeName, localPath, remotePath},
        pacer(t.limits.bandwidth, TransferDirection::Download) {}

  // Opens the local file where the transfer goes on (net::OpenDownloadFile).
  bool Open(const FileStamp& remote, std::uint64_t& offset) {
    bool resumed = false;
    if (!net::OpenDownloadFile(file, transfer.entry, key, remote, offset, resumed)) return false;
    if (resumed) transfer.NoteResume(offset, remote.size);
    return true;
  }

  // The room for the file, before anything is written, as unpacking
  // checks it.
  bool Room(const FileStamp& remote, std::uint64_t offset) {
    std::uint64_t freeBytes = 0;
    if (remote.size < 0 || FreeSpace(folder, freeBytes) != 0 ||
        static_cast<std::uint64_t>(remote.size) - offset <= freeBytes)
      return true;
    Note(transfer.context, "Not enough free space for " + path + ": " +
                               std::to_string(static_cast<std::uint64_t>(remote.size) - offset) +
                               " bytes needed, " + std::to_string(freeBytes) + " bytes free");
    return false;
  }

  // The size check's line of a download that did not end at the stated size.
  void TellSizeFault(net::SftpSession::SizeFault fault, std::int64_t stated, std::uint64_t bytes) {
    std::string& line = transfer.context.sizeCheckLine;
    if (fault == net::SftpSession::SizeFault::LongerThanStated)
      line = net::LongerThanStatedLine(stated);
    else if (fault == net::SftpSession::SizeFault::ShorterThanStated)
      (void)net::CheckTransferSize(TransferDirection::Download, static_cast<std::int64_t>(bytes),
                                   stated, line);
    if (fault != net::SftpSession::SizeFault::None)
      std::fprintf(stderr, "Tolvane: %s\n", line.c_str());
  }

  int Run(net::SftpSession& session) {
    std::fprintf(stderr, "* sftp: fetching %s as %s\n", source.c_str(), path.c_str());
    std::string handle;
    net::SftpAttributes attributes;
    int code = session.OpenForReading(source, handle);
    if (code == 0) code = session.Attributes(handle, attributes);
    if (code != 0) return code;
    const FileStamp remote = RemoteStamp(attributes);
    if (!begun) Progress().Begin(ProgressUnit::Bytes, remote.size);
    begun = true;
    std::uint64_t offset = 0;
    if (!Open(remote, offset)) return kLocalWriteError;
    if (!Room(remote, offset)) return kLocalWriteError;

    net::TransferHooks hooks;
    hooks.progress = [](std::uint64_t held) { Progress().Done(static_cast<std::int64_t>(held)); };
    hooks.checkpoint = [&](std::uint64_t held) {
      net::SaveDownloadCheckpoint(transfer.journal, transfer.entry, file, held);
    };
    hooks.pacer = transfer.limits.bandwidth.Off() ? nullptr : &pacer;
    hooks.checkpoint(offset);
    Progress().Done(static_cast<std::int64_t>(offset));
    std::uint64_t received = 0;
    net::SftpSession::SizeFault fault = net::SftpSession::SizeFault::None;
    code = session.Download(handle, file, offset, remote.size, received, hooks, fault);
    TellSizeFault(fault, remote.size, offset + received);
    int closed = session.Close(handle);
    if (code == 0) code = closed;
    if (code != 0 && transfer.entry) {
      // The partial file is closed between attempts; whether it stays is
      // decided once they are over.
      hooks.checkpoint(file.Contiguous());
      file.Keep();
    }
    return code;
  }

  // After the last attempt (net::EndDownload).
  int Finish(const Attempt& last) {
    return net::EndDownload(transfer.journal, transfer.entry, file, last.code, WorthResuming(last));
  }
};

}  // namespace

int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 SftpTransferContext& context) {
  context.sizeCheckLine.clear();
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (Empty(remoteDir) || Empty(remoteFile)) return kSftpBadRemoteName;
  std::string path = LocalPath(localDir, localFile);
  if (path.size() > kSftpMaxLocalPath) return kSftpLocalFileError;
  // Only a regular file is sent, and nothing waits on a named pipe.
  struct stat status {};
  OpenFile local;
  if (local.Open(path, &status) != 0) return kSftpLocalFileError;
  const std::string target = RemotePath(remoteDir, remoteFile);
  Transfer transfer(context);
  if (!SplitServer(server, transfer.endpoint)) return kBadServerText;
  Upload upload(transfer, path, target, local.fd(), status);
  transfer.entry = transfer.journal.Find(upload.key);
  Progress().Begin(ProgressUnit::Bytes, upload.total);
  Attempt last = WithRetries(transfer, [&] {
    return WithSession(transfer, user, password,
                       [&](net::SftpSession& session) { return upload.Run(session); });
  });
  upload.lines.Finish(static_cast<std::int64_t>(upload.reached));
  // The entry stays only for a transfer that another attempt may continue.
  if (transfer.entry && !WorthResuming(last)) transfer.journal.Remove(upload.key);
  return last.code;
}

int SftpSendFile(const char* server, const char* user, const char* password, const char* localDir,
                 const char* localFile, const char* remoteDir, const char* remoteFile,
                 std::string* sizeCheckLine) {
  SftpTransferContext context;
  int result =
      SftpSendFile(server, user, password, localDir, localFile, remoteDir, remoteFile, context);
  if (sizeCheckLine != nullptr) *sizeCheckLine = context.sizeCheckLine;
  return result;
}

int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  SftpTransferContext& context) {
  context.sizeCheckLine.clear();
  if (Empty(localDir) || Empty(localFile)) return kSftpBadLocalName;
  if (remoteDir == nullptr || Empty(remoteFile)) return kSftpBadRemoteName;

  int result = 0;
  const std::string path = LocalPath(localDir, localFile);
  const std::string source = RemotePath(remoteDir, remoteFile);
  Transfer transfer(context);
  Download download(transfer, source, path);
  struct stat folder {};
  if (!SplitServer(server, transfer.endpoint)) {
    result = kBadServerText;
  } else if (path.size() > kSftpMaxLocalPath || stat(download.folder.c_str(), &folder) != 0 ||
             !S_ISDIR(folder.st_mode) || access(download.folder.c_str(), W_OK) != 0) {
    result = kLocalWriteError;  // before the server is contacted
  } else {
    transfer.entry = transfer.journal.Find(download.key);
    Attempt last = WithRetries(transfer, [&] {
      return WithSession(transfer, user, password,
                         [&](net::SftpSession& session) { return download.Run(session); });
    });
    result = download.Finish(last);
  }
  if (result != 0) std::fprintf(stderr, "curl told us %d\n", result);
  return result;
}

int SftpFetchFile(const char* server, const char* user, const char* password, const char* remoteDir,
                  const char* remoteFile, const char* localDir, const char* localFile,
                  std::string* sizeCheckLine) {
  SftpTransferContext context;
  int result =
      SftpFetchFile(server, user, password, remoteDir, remoteFile, localDir, localFile, context);
  if (sizeCheckLine != nullptr) *sizeCheckLine = context.sizeCheckLine;
  return result;
}

}  // namespace tolvane
