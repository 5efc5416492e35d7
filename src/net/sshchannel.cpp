#include "net/sshchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::net {
namespace {

constexpr const char* kSshProgram = "/usr/bin/ssh";
constexpr const char* kAskpassSocketVariable = "TOLVANE_ASKPASS_SOCKET";
// libcurl's default connection time limit, which the transfers had before.
constexpr int kConnectTimeoutSeconds = 300;
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kMaxErrorText = 256 * 1024;
constexpr std::size_t kMaxPrompt = 1024;
constexpr int kFinishWaitMs = 10000;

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

bool ContainsIgnoringCase(std::string_view text, std::string_view lowerPart) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Contains(lower, lowerPart);
}

// A prompt the node's password answers: the password method's
// "user@host's password: " and keyboard-interactive's "Password:", never a
// key's passphrase.
bool IsPasswordPrompt(std::string_view prompt) {
  return ContainsIgnoringCase(prompt, "password") && !ContainsIgnoringCase(prompt, "passphrase");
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

}  // namespace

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
  bool withPassword = !endpoint.password.empty();
  if (withPassword && access(endpoint.askpassProgram.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "Tolvane: the password helper %s is missing; no password is offered\n",
                 endpoint.askpassProgram.c_str());
    withPassword = false;
  }
  std::string askpassSocket;
  if (withPassword) {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") +
        "/tolvane-askpass.XXXXXX";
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
  // agent forwarding, no terminal.
  std::vector<std::string> argv = {kSshProgram, "-F", "/dev/null", "-x", "-a", "-T"};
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
      "ConnectTimeout=" + std::to_string(kConnectTimeoutSeconds),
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
  // Room for several blocks each way (as far as the system allows).
  for (int end : pair) {
    int size = 4 << 20;
    setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  // Its own process group, so that a terminal's Ctrl-C reaches Tolvane,
  // which decides; default signal handling and no blocked signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
    sigaddset(&defaults, signalNumber);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(environment);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, kSshProgram, &actions, &attributes, argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pair[1]);
  close(errorPipe[1]);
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

bool SshChannel::WaitFor(std::size_t size, std::size_t queuedBelow) {
  auto done = [&] { return Received() >= size || Queued() < queuedBelow; };
  for (;;) {
    if (done()) return true;
    if (ended_) return false;
    if (!Pump(Received() < size)) return done();
  }
}

bool SshChannel::Pump(bool wantInput) {
  pollfd fds[3];
  nfds_t count = 0;
  short events = POLLIN;
  if (Queued() > 0) events |= POLLOUT;
  // Without need of input, reading still goes on while sending, so that the
  // client never stalls on a full output; it stops only when much is unread.
  if (!wantInput && Received() > 64u * 1024 * 1024) events &= ~POLLIN;
  fds[count++] = {socket_, events, 0};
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
  int ready = poll(fds, count, -1);
  if (ready < 0) return errno == EINTR;

  if (errorIndex >= 0 && fds[errorIndex].revents != 0) ReadErrors();
  if (askpassIndex >= 0 && fds[askpassIndex].revents != 0) AnswerPassword();

  short revents = fds[0].revents;
  // Each side is served until it would block (input up to a few blocks, so
  // that the replies are worked off in between).
  if ((revents & POLLOUT) != 0) {
    while (Queued() > 0) {
      ssize_t sent = send(socket_, out_.Data(), Queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        out_.Drop(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended_ = true;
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
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended_ = true;
        return false;
      }
      break;
    }
  }
  return true;
}

void SshChannel::ReadErrors() {
  char buffer[4096];
  ssize_t got = read(errorPipe_, buffer, sizeof buffer);
  if (got > 0) {
    if (errors_.size() < kMaxErrorText)
      errors_.append(buffer,
                     std::min(static_cast<std::size_t>(got), kMaxErrorText - errors_.size()));
    EndErrorLine(false);
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    EndErrorLine(true);
    close(errorPipe_);
    errorPipe_ = -1;
  }
}

// Copies each complete line of the client's standard error to ours.
void SshChannel::EndErrorLine(bool all) {
  for (;;) {
    std::size_t end = errors_.find('\n', errorLineStart_);
    if (end == std::string::npos) {
      if (!all || errorLineStart_ >= errors_.size()) return;
      end = errors_.size();
    }
    std::string_view line(errors_.data() + errorLineStart_, end - errorLineStart_);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty())
      std::fprintf(stderr, "* ssh: %.*s\n", static_cast<int>(line.size()), line.data());
    errorLineStart_ = std::min(end + 1, errors_.size());
  }
}

void SshChannel::AnswerPassword() {
  int connection = accept4(askpassListener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  bool trusted =
      getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
  std::string prompt;
  if (trusted) {
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    ssize_t got;
    while (prompt.size() < kMaxPrompt && (got = recv(connection, buffer, sizeof buffer, 0)) > 0)
      prompt.append(buffer, static_cast<std::size_t>(got));
  }
  if (trusted && IsPasswordPrompt(prompt)) {
    std::fprintf(stderr, "* ssh: the server asks for the password; it is given\n");
    const char* data = password_.data();
    std::size_t left = password_.size();
    while (left > 0) {
      ssize_t sent = send(connection, data, left, MSG_NOSIGNAL);
      if (sent <= 0) break;
      data += sent;
      left -= static_cast<std::size_t>(sent);
    }
  } else if (trusted) {
    std::fprintf(stderr, "* ssh: not answered: %s\n", prompt.c_str());
  }
  close(connection);
}

void SshChannel::StopAnsweringPasswords() {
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

void SshChannel::Finish() {
  StopAnsweringPasswords();
  if (socket_ >= 0) {
    close(socket_);  // the client's input ends: it closes the session and exits
    socket_ = -1;
  }
  ended_ = true;
  if (pid_ <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishWaitMs);
  while (errorPipe_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{errorPipe_, POLLIN, 0};
    if (poll(&waiting, 1, 100) > 0) ReadErrors();
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  if (errorPipe_ >= 0) {
    ReadErrors();
    if (errorPipe_ >= 0) {
      EndErrorLine(true);
      close(errorPipe_);
      errorPipe_ = -1;
    }
  }
}

}  // namespace tolvane::net
