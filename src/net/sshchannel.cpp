#include "net/sshchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/stoprequest.h"

extern char** environ;

namespace tolvane::net {
namespace {

constexpr const char* kSshProgram = "/usr/bin/ssh";
constexpr const char* kAskpassSocketVariable = "TOLVANE_ASKPASS_SOCKET";
constexpr std::string_view kAskpassFolderPrefix = "tolvane-askpass-";
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kMaxErrorText = 256 * 1024;
constexpr std::size_t kMaxPrompt = 1024;
constexpr std::size_t kMaxAskpassPeers = 4;
constexpr int kFinishWaitMs = 10000;
// How far up the process tree a password helper may be from the client
// (ssh, its askpass child, a wrapper script or two).
constexpr int kMaxAncestry = 8;

// The client's debug lines that begin a set-up phase, in order.
struct SetUpMark {
  const char* text;
  const char* phase;
};
constexpr SetUpMark kSetUpMarks[] = {
    {"debug1: Connection established.", "the key exchange"},
    {"debug1: SSH2_MSG_NEWKEYS received", "the login"},
    {"Authenticated to ", "the start of the SFTP session"},
};
constexpr const char* kFirstPhase = "the connection set-up";

// An ssh_config value in double quotes, so that blanks stay inside it, with
// '%' doubled so that the client does not expand tokens in a path.
std::string ConfigValue(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Whether the process still runs; one of another user counts as running.
bool ProcessRuns(pid_t pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// The parent of a process, from /proc; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return 0;
}

// The owner's process id in an askpass folder's name, or 0.
pid_t AskpassFolderOwner(std::string_view name) {
  if (!name.starts_with(kAskpassFolderPrefix)) return 0;
  name.remove_prefix(kAskpassFolderPrefix.size());
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

std::string TemporaryFolder() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
}

}  // namespace

bool IsPasswordPrompt(std::string_view prompt, std::string_view user, std::string_view host) {
  // The client may write the host name in small letters: the account part
  // is compared without regard to case.
  auto lower = [](std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
  };
  const std::string account = lower(std::string(user) + "@" + std::string(host));
  const std::string said = lower(prompt);
  // The password method's own prompt.
  if (said == account + "'s password: ") return true;
  // A keyboard-interactive prompt of the server, which the client shows
  // behind "(USER@HOST) ".
  const std::string shown = "(" + account + ") ";
  if (said.starts_with(shown)) prompt.remove_prefix(shown.size());
  for (std::string_view word : {"Password", "password"}) {
    if (!prompt.starts_with(word)) continue;
    std::string_view rest = prompt.substr(word.size());
    if (rest == ":" || rest == ": ") return true;
    if (rest.starts_with(" for ") && rest.ends_with(": ") &&
        rest.find_first_of("\r\n") == std::string_view::npos)
      return true;
  }
  return false;
}

int RemoveDeadAskpassFolders(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return 0;
  const int dirFd = dirfd(dir.get());
  int removed = 0;
  while (dirent* entry = readdir(dir.get())) {
    pid_t owner = AskpassFolderOwner(entry->d_name);
    if (owner <= 0 || ProcessRuns(owner)) continue;
    struct stat info {};
    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid())
      continue;
    // What the folder holds is the socket; a folder that holds anything
    // else is not one of ours and stays.
    int inner = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    unlinkat(inner, "s", 0);
    close(inner);
    if (unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

int SshFailureCode(std::string_view clientErrors) {
  struct Rule {
    const char* text;
    int code;
  };
  // In order: a host key failure may be followed by others, and is the cause.
  static const Rule rules[] = {
      {"Host key verification failed", 60},  // unknown, changed, or no known-hosts file
      {"REMOTE HOST IDENTIFICATION HAS CHANGED", 60},
      {"host key is known for", 60},
      {"Permission denied (", 67},  // CURLE_LOGIN_DENIED
      {"Too many authentication failures", 67},
      {"Connection refused", 7},  // CURLE_COULDNT_CONNECT
      {"No route to host", 7},
      {"Network is unreachable", 7},
      {"Could not resolve hostname", 6},  // CURLE_COULDNT_RESOLVE_HOST
      {"timed out", 28},                  // CURLE_OPERATION_TIMEDOUT
  };
  for (const Rule& rule : rules)
    if (Contains(clientErrors, rule.text)) return rule.code;
  return 2;  // CURLE_FAILED_INIT: the SSH session could not be established
}

std::string NegotiationDiagnosis(std::string_view clientErrors) {
  static const std::pair<const char*, const char*> lists[] = {
      {"no matching key exchange method found.", "key exchange"},
      {"no matching cipher found.", "cipher"},
      {"no matching MAC found.", "MAC"},
      {"no matching host key type found.", "host key"},
  };
  for (const auto& [text, list] : lists) {
    std::size_t at = clientErrors.find(text);
    if (at == std::string_view::npos) continue;
    std::string_view rest = clientErrors.substr(at + std::strlen(text));
    std::string_view offer;
    constexpr std::string_view kOffer = " Their offer: ";
    if (rest.substr(0, kOffer.size()) == kOffer) {
      offer = rest.substr(kOffer.size());
      offer = offer.substr(0, offer.find_first_of("\r\n"));
    }
    // Markers of protocol extensions in the key exchange list are no algorithms.
    std::string offered;
    while (!offer.empty()) {
      std::string_view name = offer.substr(0, offer.find(','));
      offer.remove_prefix(std::min(offer.size(), name.size() + 1));
      if (name.rfind("kex-strict-", 0) == 0 || name.rfind("ext-info-", 0) == 0) continue;
      offered += (offered.empty() ? "" : ",") + std::string(name);
    }
    return std::string("Tolvane: the SFTP server and this station share no ") + list +
           " algorithm; the server offers: " + (offered.empty() ? "nothing" : offered);
  }
  return {};
}

SshChannel::~SshChannel() {
  Finish();
}

bool SshChannel::Start(const SshEndpoint& endpoint) {
  if (access(kSshProgram, X_OK) != 0) {
    std::fprintf(stderr, "Tolvane: %s is missing (package openssh-client)\n", kSshProgram);
    return false;
  }
  connectSeconds_ = std::max(1, endpoint.connectSeconds);
  stallSeconds_ = std::max(1, endpoint.stallSeconds);
  user_ = endpoint.user;
  host_ = endpoint.host;
  bool withPassword = !endpoint.password.empty();
  if (withPassword && access(endpoint.askpassProgram.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "Tolvane: the password helper %s is missing; no password is offered\n",
                 endpoint.askpassProgram.c_str());
    withPassword = false;
  }
  std::string askpassSocket;
  if (withPassword) {
    const std::string temporary = TemporaryFolder();
    RemoveDeadAskpassFolders(temporary);
    // The owner's process id in the name, so that the folder of a killed
    // Tolvane can be told and removed.
    std::string pattern =
        temporary + "/" + std::string(kAskpassFolderPrefix) + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    sockaddr_un address{};
    if (mkdtemp(folder.data()) != nullptr) {  // mode 0700: only this account enters
      askpassFolder_ = folder.data();
      askpassSocket = askpassFolder_ + "/s";
    }
    if (askpassSocket.empty() || askpassSocket.size() >= sizeof address.sun_path) {
      std::fprintf(stderr,
                   "Tolvane: no private folder for the password helper; no password is offered\n");
      withPassword = false;
    } else {
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, askpassSocket.c_str());
      askpassListener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (askpassListener_ < 0 ||
          bind(askpassListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(askpassListener_, 4) != 0) {
        std::fprintf(stderr, "Tolvane: the password helper's socket failed: %s\n",
                     std::strerror(errno));
        // A socket that never listens reads as hung up at once: left open,
        // it would keep the transfer's poll from ever waiting.
        if (askpassListener_ >= 0) close(askpassListener_);
        askpassListener_ = -1;
        withPassword = false;
      } else {
        password_ = endpoint.password;
      }
    }
  }

  // No configuration file of the account or the system (-F), no X11 or
  // agent forwarding, no terminal. The debug lines (-v) tell how far the
  // set-up has come; they are not copied to the trace.
  std::vector<std::string> argv = {kSshProgram, "-v", "-F", "/dev/null", "-x", "-a", "-T"};
  std::vector<std::string> options = {
      withPassword ? "BatchMode=no" : "BatchMode=yes",
      "StrictHostKeyChecking=yes",
      "UserKnownHostsFile=" + ConfigValue(endpoint.knownHostsFile),
      "GlobalKnownHostsFile=/dev/null",
      "UpdateHostKeys=no",
      "CheckHostIP=no",
      "ControlMaster=no",
      "ControlPath=none",
      "ClearAllForwardings=yes",
      "PermitLocalCommand=no",
      "ConnectTimeout=" + std::to_string(connectSeconds_),
      withPassword ? "PreferredAuthentications=publickey,password,keyboard-interactive"
                   : "PreferredAuthentications=publickey",
      "NumberOfPasswordPrompts=1",
  };
  if (!endpoint.identityFile.empty()) {
    options.push_back("IdentityFile=" + ConfigValue(endpoint.identityFile));
    options.push_back("IdentitiesOnly=yes");
  }
  for (std::string& option : options) argv.insert(argv.end(), {"-o", std::move(option)});
  argv.insert(argv.end(), {"-p", std::to_string(endpoint.port), "-l", endpoint.user, "-s", "--",
                           endpoint.host, "sftp"});

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    if (name == "SSH_ASKPASS" || name == "SSH_ASKPASS_REQUIRE" || name == kAskpassSocketVariable)
      continue;
    environment.emplace_back(text);
  }
  if (withPassword) {
    environment.push_back("SSH_ASKPASS=" + endpoint.askpassProgram);
    environment.push_back("SSH_ASKPASS_REQUIRE=force");
    environment.push_back(std::string(kAskpassSocketVariable) + "=" + askpassSocket);
  }

  std::fprintf(stderr, "* sftp: connecting to %s port %ld as %s%s%s\n", endpoint.host.c_str(),
               endpoint.port, endpoint.user.c_str(),
               endpoint.identityFile.empty() ? "" : " with the key ",
               endpoint.identityFile.c_str());

  int pair[2];
  int errorPipe[2];
  int execPipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "Tolvane: socketpair: %s\n", std::strerror(errno));
    return false;
  }
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Tolvane: pipe: %s\n", std::strerror(errno));
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Tolvane: pipe: %s\n", std::strerror(errno));
    for (int fd : {pair[0], pair[1], errorPipe[0], errorPipe[1]}) close(fd);
    return false;
  }
  // Room for several blocks each way (as far as the system allows).
  for (int end : pair) {
    int size = 4 << 20;
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::vector<char*> argPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(environment);
  const pid_t parent = getpid();
  // fork, not posix_spawn: only the child can ask to die with its parent.
  // Between fork and exec the child makes only async-signal-safe calls.
  pid_t pid = fork();
  if (pid == 0) {
    // The client dies with the thread that started it, also when Tolvane
    // is killed: it must never hold a session for a process that is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Its own process group, so that a terminal's Ctrl-C reaches Tolvane,
    // which decides, and so that the client's helpers end with it; default
    // signal handling and no blocked signals.
    setpgid(0, 0);
    dup2(pair[1], STDIN_FILENO);
    dup2(pair[1], STDOUT_FILENO);
    dup2(errorPipe[1], STDERR_FILENO);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
      sigaction(signalNumber, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(kSshProgram, argPointers.data(), envPointers.data());
    int error = errno;
    (void)!write(execPipe[1], &error, sizeof error);
    _exit(127);
  }
  int spawned = pid < 0 ? errno : 0;
  close(pair[1]);
  close(errorPipe[1]);
  close(execPipe[1]);
  if (pid > 0) {
    // Nothing comes through the pipe when the exec succeeded.
    int error = 0;
    ssize_t got;
    while ((got = read(execPipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
      spawned = error;
      waitpid(pid, nullptr, 0);
    }
  }
  close(execPipe[0]);
  if (spawned != 0) {
    std::fprintf(stderr, "Tolvane: %s cannot be started: %s\n", kSshProgram,
                 std::strerror(spawned));
    close(pair[0]);
    close(errorPipe[0]);
    return false;
  }
  pid_ = pid;
  socket_ = pair[0];
  errorPipe_ = errorPipe[0];
  SetNonBlocking(socket_);
  SetNonBlocking(errorPipe_);
  end_ = ChannelEnd::Open;
  phase_ = kFirstPhase;
  started_ = lastActivity_ = Clock::now();
  return true;
}

char* ByteQueue::Room(std::size_t size) {
  if (capacity_ - end_ < size) {
    std::size_t held = Size();
    if (capacity_ - held >= size) {
      // What is left moves to the front: the memory stays the same (a new,
      // larger block would cost a page fault for each of its pages).
      std::memmove(data_.get(), data_.get() + start_, held);
    } else {
      std::size_t capacity = std::max(capacity_ * 2, held + size);
      std::unique_ptr<char[]> data(new char[capacity]);
      if (held > 0) std::memcpy(data.get(), data_.get() + start_, held);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    start_ = 0;
    end_ = held;
  }
  return data_.get() + end_;
}

void ByteQueue::Drop(std::size_t size) {
  start_ += std::min(size, Size());
  if (start_ == end_) start_ = end_ = 0;
}

void SshChannel::Queue(const char* data, std::size_t size) {
  std::memcpy(out_.Room(size), data, size);
  out_.Grow(size);
}

char* SshChannel::Reserve(std::size_t size) {
  return out_.Room(size);
}

void SshChannel::Commit(std::size_t used) {
  out_.Grow(used);
}

void SshChannel::Consume(std::size_t size) {
  in_.Drop(size);
}

bool SshChannel::WaitFor(std::size_t size, std::size_t queuedBelow, Clock::time_point until) {
  auto done = [&] { return Received() >= size || Queued() < queuedBelow; };
  for (;;) {
    if (done()) return true;
    if (end_ != ChannelEnd::Open) return false;
    if (Clock::now() >= until) return true;
    if (!Pump(Received() < size, true, until)) return done();
  }
}

bool SshChannel::Rest(Clock::time_point until) {
  while (end_ == ChannelEnd::Open && Clock::now() < until) {
    if (!Pump(false, false, until)) break;
  }
  lastActivity_ = Clock::now();
  return end_ == ChannelEnd::Open;
}

std::string SshChannel::StallText() const {
  if (!stallText_.empty()) return stallText_;
  if (!connected_)
    return "no connection to the server within " + std::to_string(connectSeconds_) + " s";
  std::string during = phase_;
  if (stepWhat_ != nullptr) {
    during = stepWhat_;
    if (stepAt_ >= 0) during += " at byte " + std::to_string(stepAt_);
  }
  return "no data moved for " + std::to_string(stallSeconds_) + " s during " + during;
}

// One round of poll: hands queued bytes to the client and reads what it
// sends, its standard error and the password helper's questions. With
// `expectData` the stall and connect limits run. False when the channel
// ended.
bool SshChannel::Pump(bool wantInput, bool expectData, Clock::time_point until) {
  pollfd fds[4 + kMaxAskpassPeers];
  nfds_t count = 0;
  short events = POLLIN;
  if (Queued() > 0) events |= POLLOUT;
  // Without need of input, reading still goes on while sending, so that the
  // client never stalls on a full output; it stops only when much is unread.
  if (!wantInput && Received() > 64u * 1024 * 1024) events &= ~POLLIN;
  fds[count++] = {socket_, events, 0};
  const int stopIndex = static_cast<int>(count);
  fds[count++] = {StopDescriptor(), POLLIN, 0};
  int errorIndex = -1;
  int askpassIndex = -1;
  if (errorPipe_ >= 0) {
    errorIndex = static_cast<int>(count);
    fds[count++] = {errorPipe_, POLLIN, 0};
  }
  if (askpassListener_ >= 0) {
    askpassIndex = static_cast<int>(count);
    fds[count++] = {askpassListener_, POLLIN, 0};
  }
  const nfds_t firstPeer = count;
  for (const AskpassPeer& peer : askpassPeers_) fds[count++] = {peer.fd, POLLIN, 0};

  // Wake for the caller's time and the limit that runs: the connect limit
  // until the connection is up, then the stall limit.
  Clock::time_point wake = until;
  if (expectData) wake = std::min(wake, LimitAt());
  const Clock::time_point now = Clock::now();
  int timeout = -1;
  if (wake != Clock::time_point::max())
    timeout = wake <= now ? 0
                          : static_cast<int>(std::min<long long>(
                                std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(),
                                24 * 3600 * 1000));
  int ready = poll(fds, count, timeout);
  if (ready < 0 && errno != EINTR) {
    end_ = ChannelEnd::Closed;
    return false;
  }
  if (fds[stopIndex].revents != 0 || StopRequested()) {
    end_ = ChannelEnd::Stopped;
    return false;
  }
  if (ready > 0) {
    if (errorIndex >= 0 && fds[errorIndex].revents != 0) ReadErrors();
    // The peers polled this round first (answered or refused ones are closed
    // and leave the list), then a new one.
    for (nfds_t i = firstPeer; i < count; ++i)
      if (fds[i].revents != 0) ReadAskpassPeer(askpassPeers_[i - firstPeer]);
    std::erase_if(askpassPeers_, [](const AskpassPeer& peer) { return peer.fd < 0; });
    if (askpassIndex >= 0 && fds[askpassIndex].revents != 0) AcceptAskpassPeer();

    short revents = fds[0].revents;
    // Each side is served until it would block (input up to a few blocks,
    // so that the replies are worked off in between).
    if ((revents & POLLOUT) != 0) {
      while (Queued() > 0) {
        ssize_t sent = send(socket_, out_.Data(), Queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          out_.Drop(static_cast<std::size_t>(sent));
          lastActivity_ = Clock::now();
          continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          end_ = ChannelEnd::Closed;
          return false;
        }
        break;
      }
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      for (int block = 0; block < 8; ++block) {
        ssize_t got = recv(socket_, in_.Room(kReadBlock), kReadBlock, MSG_DONTWAIT);
        if (got > 0) {
          in_.Grow(static_cast<std::size_t>(got));
          lastActivity_ = Clock::now();
          connected_ = true;
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          end_ = ChannelEnd::Closed;
          return false;
        }
        break;
      }
    }
  }
  if (expectData && Clock::now() >= LimitAt()) {
    // What ran out is told as it was then, whatever the transfer does next.
    stallText_ = StallText();
    end_ = ChannelEnd::Stalled;
    return false;
  }
  return true;
}

SshChannel::Clock::time_point SshChannel::LimitAt() const {
  if (!connected_) return started_ + std::chrono::seconds(connectSeconds_);
  return lastActivity_ + std::chrono::seconds(stallSeconds_);
}

void SshChannel::ReadErrors() {
  char buffer[4096];
  ssize_t got = read(errorPipe_, buffer, sizeof buffer);
  if (got > 0) {
    // The client's lines are signs of life: during the set-up they are
    // all that moves.
    lastActivity_ = Clock::now();
    if (errorText_.size() < kMaxErrorText)
      errorText_.append(buffer,
                        std::min(static_cast<std::size_t>(got), kMaxErrorText - errorText_.size()));
    TakeErrorLines(false);
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    TakeErrorLines(true);
    close(errorPipe_);
    errorPipe_ = -1;
  }
}

// Each complete line of the client's standard error: a debug line moves
// the set-up phase on; any other is kept for SshFailureCode and copied to
// Tolvane's standard error.
void SshChannel::TakeErrorLines(bool all) {
  for (;;) {
    std::size_t end = errorText_.find('\n', errorLineStart_);
    if (end == std::string::npos) {
      if (!all || errorLineStart_ >= errorText_.size()) return;
      end = errorText_.size();
    }
    std::string_view line(errorText_.data() + errorLineStart_, end - errorLineStart_);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    errorLineStart_ = std::min(end + 1, errorText_.size());
    NoteSetUpLine(line);
    if (line.empty() || line.starts_with("debug")) continue;
    errors_.append(line).append("\n");
    std::fprintf(stderr, "* ssh: %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void SshChannel::NoteSetUpLine(std::string_view line) {
  for (const SetUpMark& mark : kSetUpMarks) {
    if (!line.starts_with(mark.text)) continue;
    phase_ = mark.phase;
    connected_ = true;
  }
}

void SshChannel::AcceptAskpassPeer() {
  int connection = accept4(askpassListener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (connection < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only the client's own helper is answered: a process of this account
  // that descends from the client this channel started, not any process
  // that can reach the folder.
  bool trusted = getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                 peer.uid == geteuid() && DescendsFromClient(peer.pid);
  if (!trusted || askpassPeers_.size() >= kMaxAskpassPeers) {
    if (!trusted)
      std::fprintf(stderr, "* ssh: a password question from outside the client is refused\n");
    close(connection);
    return;
  }
  lastActivity_ = Clock::now();
  askpassPeers_.push_back({connection, {}});
}

bool SshChannel::DescendsFromClient(pid_t pid) const {
  for (int step = 0; step < kMaxAncestry && pid > 1; ++step) {
    if (pid == pid_) return true;
    pid = ParentOf(pid);
  }
  return false;
}

// Reads a helper's prompt until it has sent all (it shuts its side), then
// answers a password prompt with the password, once per channel.
void SshChannel::ReadAskpassPeer(AskpassPeer& peer) {
  char buffer[256];
  ssize_t got = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) {
    lastActivity_ = Clock::now();
    peer.prompt.append(buffer, static_cast<std::size_t>(got));
    if (peer.prompt.size() <= kMaxPrompt) return;
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (!passwordGiven_ && !password_.empty() && IsPasswordPrompt(peer.prompt, user_, host_)) {
    std::fprintf(stderr, "* ssh: the server asks for the password; it is given\n");
    passwordGiven_ = true;
    const char* data = password_.data();
    std::size_t left = password_.size();
    // The helper reads at once; a blocking send of a few bytes cannot hang.
    int flags = fcntl(peer.fd, F_GETFL);
    if (flags >= 0) fcntl(peer.fd, F_SETFL, flags & ~O_NONBLOCK);
    while (left > 0) {
      ssize_t sent = send(peer.fd, data, left, MSG_NOSIGNAL);
      if (sent <= 0) break;
      data += sent;
      left -= static_cast<std::size_t>(sent);
    }
  } else {
    std::fprintf(stderr, "* ssh: not answered: %.200s\n", peer.prompt.c_str());
  }
  close(peer.fd);
  peer.fd = -1;
}

void SshChannel::ClosePeers() {
  for (AskpassPeer& peer : askpassPeers_)
    if (peer.fd >= 0) close(peer.fd);
  askpassPeers_.clear();
}

void SshChannel::StopAnsweringPasswords() {
  ClosePeers();
  if (askpassListener_ >= 0) {
    close(askpassListener_);
    askpassListener_ = -1;
  }
  if (!askpassFolder_.empty()) {
    unlink((askpassFolder_ + "/s").c_str());
    rmdir(askpassFolder_.c_str());
    askpassFolder_.clear();
  }
  if (!password_.empty()) {
    explicit_bzero(password_.data(), password_.size());
    password_.clear();
  }
}

// The client and whatever it started (its own process group) end now.
void SshChannel::Kill() {
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void SshChannel::Finish() {
  StopAnsweringPasswords();
  if (socket_ >= 0) {
    close(socket_);  // the client's input ends: it closes the session and exits
    socket_ = -1;
  }
  if (end_ == ChannelEnd::Open) end_ = ChannelEnd::Closed;
  if (pid_ <= 0) return;
  // A stalled link would keep the client waiting for the server's goodbye;
  // a stop is not kept waiting at all.
  const bool abandon = end_ == ChannelEnd::Stalled || end_ == ChannelEnd::Stopped;
  auto deadline = Clock::now() + std::chrono::milliseconds(
                                     abandon ? 0 : std::min(kFinishWaitMs, stallSeconds_ * 1000));
  bool ended = false;
  while (!ended && Clock::now() < deadline && !StopRequested()) {
    pollfd waiting[2] = {{errorPipe_, POLLIN, 0}, {StopDescriptor(), POLLIN, 0}};
    if (errorPipe_ >= 0 && poll(waiting, 2, 100) > 0 && waiting[0].revents != 0) ReadErrors();
    if (errorPipe_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
  }
  if (!ended) Kill();
  pid_ = -1;
  if (errorPipe_ >= 0) {
    // What is left in the pipe; the writers are gone.
    pollfd waiting{errorPipe_, POLLIN, 0};
    while (errorPipe_ >= 0 && poll(&waiting, 1, 200) > 0) ReadErrors();
    if (errorPipe_ >= 0) {
      TakeErrorLines(true);
      close(errorPipe_);
      errorPipe_ = -1;
    }
  }
}

}  // namespace tolvane::net
