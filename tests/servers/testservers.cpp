/*
 * Runs real servers on the loopback address for the network tests: an sshd with a system account
 * of its own, an ssh-agent, and FTP and SMTP servers written in Python. Each one is a child
 * process under a ServerProcess, whose reader thread gathers the output in a buffer shared under a
 * mutex; starting means waiting until a known text turns up there. The Start methods first stop
 * what ran before, then fill a fresh temporary folder and launch the program, and those that need
 * a port try again with another one. Stop ends the process before it lets go of the folder the
 * process works in.
 */
#include "testservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace tolvane::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSshd = "/usr/sbin/sshd";
// AddAccount() puts the process id right after this prefix and RemoveStaleAccounts() reads it back
// from there, so the two must agree on the form of the name.
constexpr const char* kAccountPrefix = "tvt_";
// A port from FreeTcpPort() can be taken by someone else before the server binds it, so each
// attempt asks for a new one.
constexpr int kStartAttempts = 3;

std::string ScriptPath(const char* name) {
  return std::string(TOLVANE_TEST_SERVERS_DIR) + "/" + name;
}

// A password with the characters that break credentials put into URLs.
std::string MakePassword() {
  // Letters and digits that look alike (l, I, O, 0, 1) are left out. The "- 1" below keeps the
  // closing null character of the array from being drawn.
  static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::string password = "Pw@";
  for (int i = 0; i < 14; ++i) password += letters[device() % (sizeof letters - 1)];
  return password + ":x";
}

// The pointers lead into the strings of the argument, so that vector must outlive the result and
// stay unchanged. The null pointer at the end is what posix_spawn takes as the end of a list.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does but
// belongs to someone else.
bool ProcessAlive(pid_t pid) {
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Accounts of test processes that died before removing them.
void RemoveStaleAccounts() {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(passwd, line)) {
    std::string name = line.substr(0, line.find(':'));
    if (name.rfind(kAccountPrefix, 0) != 0) continue;
    std::string rest = name.substr(std::strlen(kAccountPrefix));
    // For "tvt_1234_0_77" the rest is "1234_0_77" and the owner 1234. A name without a number
    // there gives 0 and is left alone, and so are the accounts of this process.
    pid_t owner = static_cast<pid_t>(std::atoi(rest.substr(0, rest.find('_')).c_str()));
    if (owner > 0 && owner != getpid() && !ProcessAlive(owner)) stale.push_back(name);
  }
  // Deleted only after the reading is over, because userdel changes the very file the loop goes
  // through.
  for (const std::string& name : stale) RunProgram({"/usr/sbin/userdel", "-f", name});
}

// useradd and userdel refuse while another one holds the account files' lock.
int RunAccountTool(const std::vector<std::string>& argv, std::string* output,
                   std::string_view input = {}) {
  int status = -1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    status = RunProgram(argv, output, input);
    if (status == 0) break;
    // Any failure that does not speak of a lock is final. Without an output string the cause is
    // unknown, and every failure is tried again. The waits grow from 100 ms to 1050 ms, about 11.5
    // s for all twenty attempts.
    if (output != nullptr && output->find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + attempt * 50));
  }
  return status;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname() tells what it chose. The port is
// given back on return, so it is likely to be free but not reserved. Returns 0 on failure.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Returns the program's exit status, or -1 when it could not be started or was ended by a signal.
// Standard output and error arrive mixed in one text. posix_spawn does not search PATH, so argv[0]
// has to be a full path.
int RunProgram(const std::vector<std::string>& argv, std::string* output, std::string_view input) {
  int out[2];
  int in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; with its own copy of the write
  // end of its input it would never see that input end. The dup2 copies at 0, 1 and 2 do stay
  // open.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = CStrings(args);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this copy of the write end is open, the read loop below cannot come to an end.
  close(out[1]);
  if (spawned == 0 && !input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  // Closed even when there was no input: a program that reads standard input then gets end of file
  // and does not wait.
  close(in[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  // Everything is read before waitpid(). The other way round, a program that fills the pipe would
  // block on writing while this side waits for it to exit.
  while ((got = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  if (output != nullptr) *output = text;
  if (spawned != 0) {
    if (output != nullptr) *output = argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------

ServerProcess::~ServerProcess() {
  // Also joins the reader thread; destroying a std::thread that is still joinable ends the whole
  // program.
  Stop();
}

// Blocks until readyText has appeared in the output, the output has ended or the time is up. In
// the last two cases the process is stopped again, and the error holds all it had printed.
bool ServerProcess::Start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, std::string_view readyText,
                          int timeLimitMs, std::string& error) {
  Stop();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // Its own process group, so that Stop() also ends what the server forked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's process id the id of its new group, which is why Stop() can signal
  // the group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<std::string> args = argv;
  std::vector<char*> argPointers = CStrings(args);
  std::vector<char*> envPointers = CStrings(env);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argPointers[0], &actions, &attributes, argPointers.data(),
                            envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With this end closed, the reader sees end of file as soon as the server and its children are
  // gone, and a server that dies early is noticed before the time limit.
  close(out[1]);
  if (devNull >= 0) close(devNull);
  if (spawned != 0) {
    close(out[0]);
    error = argv[0] + ": " + std::strerror(spawned);
    return false;
  }
  pid_ = pid;
  {
    // Reset before the new reader starts: a readerDone_ left over from the last run would end the
    // wait below at once, and old output could hold the ready text.
    std::lock_guard lock(mutex_);
    output_.clear();
    readerDone_ = false;
    stopReading_ = false;
  }
  // From here on the reader thread owns the read end and closes it.
  reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });

  std::unique_lock lock(mutex_);
  bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeLimitMs), [&] {
    return output_.find(readyText) != std::string::npos || readerDone_;
  });
  // The wait also succeeds when the output has merely ended, so the text is looked for again;
  // "ready" then only tells an early end from a timeout.
  bool found = output_.find(readyText) != std::string::npos;
  if (!found) {
    error = argv[0] + (ready ? " ended before it was ready" : " not ready in time") +
            "; its output:\n" + output_;
    // Stop() locks mutex_ itself and the reader needs it to finish, so it must be free before the
    // call.
    lock.unlock();
    Stop();
    return false;
  }
  return true;
}

// Body of the reader thread. It polls for 100 ms at a time and does not block in read(), so it
// notices stopReading_ even when a silent process still holds the pipe open.
void ServerProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopReading_) break;
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready = poll(&waiting, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // Set on every way out of the loop; it wakes Start() and Stop(), which would otherwise wait
  // until their limits.
  readerDone_ = true;
  changed_.notify_all();
}

// May be called at any time and repeatedly: without a process or a reader it does nothing. The
// collected output stays readable until the next Start().
void ServerProcess::Stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    pid_t done = 0;
    // Looks every 20 ms, for up to 2 s, whether the server has gone; a successful waitpid() also
    // reaps it. Only a server that outlasts this gets SIGKILL.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  if (reader_.joinable()) {
    {
      // Output still in the pipe is read until it stays quiet a moment.
      std::unique_lock lock(mutex_);
      // Ends at once when the pipe is closed. If some process still holds it open, this costs 300
      // ms, and then the flag ends the reader at its next round. The lock goes with this block,
      // before the join, since the reader needs it to see the flag.
      changed_.wait_for(lock, std::chrono::milliseconds(300), [&] { return readerDone_; });
      stopReading_ = true;
    }
    reader_.join();
  }
}

std::string ServerProcess::Output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

// Searches all output since Start(), so a text printed before the call counts too.
bool ServerProcess::WaitForOutput(std::string_view text, int timeLimitMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeLimitMs),
                           [&] { return output_.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------

bool SshServer::AddAccount(const SshAccount& account) {
  static int counter = 0;
  RemoveStaleAccounts();
  std::random_device device;
  // Gives names such as "tvt_4321_0_8071", followed by the suffix the test asked for. The counter
  // sets apart the accounts made by one process.
  user_ = std::string(kAccountPrefix) + std::to_string(getpid()) + "_" + std::to_string(counter++) +
          "_" + std::to_string(device() % 10000) + account.nameSuffix;
  password_ = MakePassword();
  std::string output;
  if (RunAccountTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--no-user-group",
                      "--home-dir", home_.string(), "--shell", account.shell, user_},
                     &output) != 0) {
    error_ = "useradd " + user_ + " failed: " + output;
    return false;
  }
  // Set as soon as the account exists, so that RemoveAccount() deletes it even if one of the next
  // steps fails.
  accountAdded_ = true;
  // The password goes in through standard input and so does not show in the process list. chpasswd
  // splits the line at its first colon, which leaves the colon inside the password intact.
  if (RunAccountTool({"/usr/sbin/chpasswd"}, &output, user_ + ":" + password_ + "\n") != 0) {
    error_ = "chpasswd failed: " + output;
    return false;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwnam_r() returns 0 for an unknown name as well and only leaves the result pointer null, so
  // both are checked.
  if (getpwnam_r(user_.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    error_ = "the new account " + user_ + " is not found";
    return false;
  }
  uid_ = found->pw_uid;
  gid_ = found->pw_gid;
  // The folder was created by root, and useradd was told not to make one. Without the change of
  // owner the account could not write in its own home.
  if (chown(home_.c_str(), uid_, gid_) != 0) {
    error_ = "chown of the home folder failed";
    return false;
  }
  return true;
}

void SshServer::RemoveAccount() {
  if (!accountAdded_) return;
  std::string output;
  RunAccountTool({"/usr/sbin/userdel", "-f", user_}, &output);
  accountAdded_ = false;
}

bool SshServer::MakeClientKeys() {
  ed25519Key_ = dir_->path() / "id_ed25519";
  rsaKey_ = dir_->path() / "id_rsa";
  std::string output;
  for (const auto& [type, file] : {std::pair{"ed25519", ed25519Key_}, std::pair{"rsa", rsaKey_}}) {
    if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", "tolvane-test-client",
                    "-f", file.string()},
                   &output) != 0) {
      error_ = "ssh-keygen of the client keys failed: " + output;
      return false;
    }
  }
  // Both public keys go into one file, so a client may log in with either of them.
  std::ofstream authorized(dir_->path() / "authorized_keys");
  for (const fs::path& key : {ed25519Key_, rsaKey_})
    authorized << ReadWholeFile(key.string() + ".pub");
  return true;
}

// Makes a key pair that is not in authorized_keys. An old file is removed first, because
// ssh-keygen asks before it overwrites one and there is nobody here to answer.
bool SshServer::WriteUnknownKey(const fs::path& file) const {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(file.string() + ".pub", ignored);
  return RunProgram(
             {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()}) == 0;
}

bool SshServer::Start(SshProfile profile, const std::string& extraConfig,
                      const SshAccount& account) {
  Stop();
  error_.clear();
  if (geteuid() != 0) {
    error_ = "the SFTP tests need root: they add a system account for sshd's password login";
    return false;
  }
  // The final 0 keeps a value that is already in the environment.
  setenv("TOLVANE_SSH_ASKPASS", TOLVANE_ASKPASS_PROGRAM, 0);
  if (access(kSshd, X_OK) != 0) {
    error_ = std::string(kSshd) + " is missing (package openssh-server)";
    return false;
  }
  dir_ = std::make_unique<TempDir>();
  // The home lies inside this folder and sshd serves it as the test account, so others must be
  // able to pass through.
  fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  home_ = dir_->path() / "home";
  fs::create_directories(home_);
  // Some builds of sshd refuse to start without this folder. The result is not looked at, since
  // the folder may well exist already.
  mkdir("/run/sshd", 0755);

  fs::path hostKey = dir_->path() / "ssh_host_ed25519_key";
  std::string output;
  if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tolvane-test",
                  "-f", hostKey.string()},
                 &output) != 0) {
    error_ = "ssh-keygen failed: " + output;
    return false;
  }
  // The account comes last, so a failure while making keys leaves none behind.
  if (!MakeClientKeys() || !AddAccount(account)) {
    Stop();
    return false;
  }
  // Hardened accepts only public keys and narrows the algorithms; any other profile accepts only
  // the password.
  const bool hardened = profile == SshProfile::Hardened;

  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeTcpPort();
    fs::path config = dir_->path() / "sshd_config";
    // The test's own lines come first because sshd keeps the first value it reads for keywords
    // such as PasswordAuthentication. The stream is a temporary, so the file is closed and
    // complete before sshd opens it.
    std::ofstream(config) << extraConfig << "Port " << port_ << "\n"
                          << "ListenAddress 127.0.0.1\n"
                          << "HostKey " << hostKey.string() << "\n"
                          << "PidFile none\n"
                          << "UsePAM no\n"
                          << (hardened ? kHardenedSshAlgorithms : "") << "PasswordAuthentication "
                          << (hardened ? "no" : "yes") << "\n"
                          << "KbdInteractiveAuthentication no\n"
                          << "PubkeyAuthentication " << (hardened ? "yes" : "no") << "\n"
                          << "AuthorizedKeysFile " << (dir_->path() / "authorized_keys").string()
                          << "\n"
                          << "PermitRootLogin no\n"
                          << "StrictModes no\n"
                          << "AllowUsers " << user_ << "\n"
                          << "Subsystem sftp internal-sftp\n"
                          << "ForceCommand internal-sftp\n"
                          << "LogLevel VERBOSE\n";
    std::string startError;
    // With -D sshd stays in the foreground, so the process id remains the one to stop, and -e
    // sends its log to standard error, where the ready text is looked for.
    if (process_.Start({kSshd, "-D", "-e", "-f", config.string()}, {}, "Server listening on", 10000,
                       startError)) {
      // An earlier attempt may have left its error here, and the check after the loop takes any
      // text for failure.
      error_.clear();
      break;
    }
    error_ = startError;
  }
  if (!error_.empty()) {
    Stop();
    return false;
  }

  std::ifstream pub(hostKey.string() + ".pub");
  std::string type;
  std::string key;
  // A .pub file holds type, key and comment; known_hosts needs the first two. The "[address]:port"
  // form is how ssh names a host on a port other than 22, so this can only be written once the
  // port is settled.
  pub >> type >> key;
  knownHosts_ = dir_->path() / "known_hosts";
  std::ofstream(knownHosts_) << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n";
  return true;
}

// Writes the right address with a key the server does not have, so that to a client the host key
// looks changed. Needs a started server, for its folder and port.
bool SshServer::WriteKnownHostsWithOtherKey(const fs::path& file) const {
  if (!dir_) return false;
  fs::path other = dir_->path() / "other_ed25519_key";
  std::error_code ignored;
  fs::remove(other, ignored);
  fs::remove(other.string() + ".pub", ignored);
  if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}) !=
      0)
    return false;
  std::ifstream pub(other.string() + ".pub");
  std::string type;
  std::string key;
  pub >> type >> key;
  std::ofstream(file) << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n";
  return true;
}

fs::path SshServer::MakeHomeFolder(const std::string& relative) const {
  fs::path folder = home_ / relative;
  fs::create_directories(folder);
  // Goes upwards from the new folder: for "a/b" first b, then a, and stops at the home, which
  // AddAccount() has already handed over. Folders made here belong to root until then.
  for (fs::path step = folder; step != home_ && step.has_parent_path(); step = step.parent_path()) {
    if (chown(step.c_str(), uid_, gid_) != 0) break;
  }
  return folder;
}

// The server goes first, as its sessions run as the account, and the folder last, as it holds the
// account's home and the server's configuration.
void SshServer::Stop() {
  process_.Stop();
  RemoveAccount();
  dir_.reset();
}

// ---------------------------------------------------------------------------

bool SshAgent::Start() {
  Stop();
  error_.clear();
  dir_ = std::make_unique<TempDir>();
  socket_ = dir_->path() / "agent.sock";
  std::string startError;
  // In the foreground the agent prints the line that sets SSH_AUTH_SOCK, which serves as the sign
  // that it is ready.
  if (!process_.Start({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()}, {}, "SSH_AUTH_SOCK",
                      10000, startError)) {
    error_ = startError;
    Stop();
    return false;
  }
  return true;
}

bool SshAgent::Add(const fs::path& keyFile) {
  std::string output;
  // RunProgram() hands on the environment of the tests unchanged, so env sets the socket for this
  // one program and the process's own agent setting is not touched.
  if (RunProgram({"/usr/bin/env", "SSH_AUTH_SOCK=" + socket_.string(), "/usr/bin/ssh-add", "-q",
                  keyFile.string()},
                 &output) != 0) {
    error_ = "ssh-add failed: " + output;
    return false;
  }
  return true;
}

void SshAgent::Stop() {
  process_.Stop();
  dir_.reset();
}

// ---------------------------------------------------------------------------

bool FtpServer::Start(const Faults& faults) {
  Stop();
  error_.clear();
  dir_ = std::make_unique<TempDir>();
  root_ = dir_->path() / "root";
  fs::create_directories(root_);
  password_ = MakePassword();
  // Root folder and password are made once, before the loop; only the port differs between
  // attempts.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeTcpPort();
    std::string startError;
    if (process_.Start({kPython, ScriptPath("ftpserver.py"), std::to_string(port_), root_.string()},
                       {"FTP_TEST_USER=" + user_, "FTP_TEST_PASSWORD=" + password_,
                        "FTP_TEST_KEEP_UPLOAD_BYTES=" + std::to_string(faults.keepUploadBytes),
                        "FTP_TEST_SEND_DOWNLOAD_BYTES=" + std::to_string(faults.sendDownloadBytes),
                        "FTP_TEST_STALL_ON=" + faults.stallOn,
                        "FTP_TEST_STALL_DATA_AFTER=" + std::to_string(faults.stallDataAfter),
                        "FTP_TEST_CUT_DATA_AFTER=" + std::to_string(faults.cutDataAfter),
                        "FTP_TEST_RATE=" + std::to_string(faults.bytesPerSecond),
                        "FTP_TEST_FAULTY_TRANSFERS=" + std::to_string(faults.faultyTransfers),
                        "FTP_TEST_REFUSE=" + faults.refuse,
                        "FTP_TEST_ENDLESS_FILE=" + faults.endlessFile,
                        "FTP_TEST_DEVICE_FILE=" + faults.deviceFile},
                       "FTP READY", 15000, startError)) {
      error_.clear();
      return true;
    }
    error_ = startError;
  }
  Stop();
  return false;
}

void FtpServer::Stop() {
  process_.Stop();
  dir_.reset();
}

// Adds up the bytes of the logged transfers of one command. Two RETR lines with bytes=300 and
// bytes=1000 give 1300 and a count of 2. The value after "completed=" is not looked at, so
// transfers that were cut short count as well.
long long FtpServer::BytesMoved(std::string_view command, int* transfers) const {
  // pyftpdlib logs each ended transfer as "... RETR /path completed=0 bytes=N seconds=...".
  std::istringstream log(Log());
  long long total = 0;
  int count = 0;
  // The blanks on both sides keep the command from matching inside a longer word.
  const std::string word = " " + std::string(command) + " ";
  for (std::string line; std::getline(log, line);) {
    std::size_t at = line.find(word);
    std::size_t bytes = line.find(" bytes=");
    if (at == std::string::npos || bytes == std::string::npos || bytes < at ||
        line.find(" completed=") == std::string::npos)
      continue;
    // Skips the 7 characters of " bytes="; atoll() then stops at the blank after the number.
    total += std::atoll(line.c_str() + bytes + 7);
    ++count;
  }
  if (transfers != nullptr) *transfers = count;
  return total;
}

// ---------------------------------------------------------------------------

bool SmtpServer::MakeCertificates(const std::string& certificateNames) {
  // Makes a certificate authority of its own and a server certificate signed by it. A client that
  // trusts caFile_ accepts the server under the names given in certificateNames, which are written
  // in OpenSSL's subjectAltName form.
  fs::path base = dir_->path();
  caFile_ = base / "ca.pem";
  fs::path caKey = base / "ca.key";
  fs::path key = base / "server.key";
  fs::path request = base / "server.csr";
  fs::path cert = base / "server.pem";
  fs::path extensions = base / "server.ext";
  std::ofstream(extensions) << "subjectAltName = " << certificateNames << "\n"
                            << "basicConstraints = CA:FALSE\n"
                            << "extendedKeyUsage = serverAuth\n";
  std::string output;
  // The order matters: the last step signs the request of the second with the key of the first.
  // -nodes leaves the keys without a passphrase, so openssl has nothing to ask for.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", caKey.string(), "-out", caFile_.string(), "-days", "2", "-subj",
       "/CN=Tolvane test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", request.string(), "-CA", caFile_.string(),
       "-CAkey", caKey.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
       extensions.string()},
  };
  for (const auto& step : steps) {
    if (RunProgram(step, &output) != 0) {
      error_ = "openssl " + step[1] + " failed: " + output;
      return false;
    }
  }
  return true;
}

bool SmtpServer::Start(const Options& options) {
  Stop();
  error_.clear();
  implicitTls_ = options.tls == SmtpTls::Implicit;
  dir_ = std::make_unique<TempDir>();
  mailDir_ = dir_->path() / "mail";
  fs::create_directories(mailDir_);
  password_ = MakePassword();
  // Needed without TLS too, since the script is given both paths in every mode.
  if (!MakeCertificates(options.certificateNames)) {
    Stop();
    return false;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeTcpPort();
    std::vector<std::string> argv = {kPython,
                                     ScriptPath("smtpserver.py"),
                                     std::to_string(port_),
                                     mailDir_.string(),
                                     (dir_->path() / "server.pem").string(),
                                     (dir_->path() / "server.key").string()};
    if (options.tls == SmtpTls::None) argv.push_back("--no-starttls");
    if (options.tls == SmtpTls::Implicit) argv.push_back("--implicit-tls");
    if (!options.stallOn.empty()) {
      argv.push_back("--stall-on");
      argv.push_back(options.stallOn);
    }
    std::string startError;
    if (process_.Start(argv, {"SMTP_TEST_USER=" + user_, "SMTP_TEST_PASSWORD=" + password_},
                       "SMTP READY", 15000, startError)) {
      error_.clear();
      return true;
    }
    error_ = startError;
  }
  Stop();
  return false;
}

std::vector<ReceivedMail> SmtpServer::Messages() const {
  std::vector<fs::path> envelopes;
  std::error_code ignored;
  // With an error code the iterator yields an empty range for a folder that cannot be opened, so
  // the result is then an empty list and not an exception.
  for (const auto& entry : fs::directory_iterator(mailDir_, ignored))
    if (entry.path().extension() == ".envelope") envelopes.push_back(entry.path());
  // A directory is listed in no fixed order; sorting by name gives the same order on every call.
  std::sort(envelopes.begin(), envelopes.end());
  std::vector<ReceivedMail> mails;
  for (const fs::path& envelope : envelopes) {
    ReceivedMail mail;
    std::ifstream in(envelope);
    // The first line of an envelope is the sender and each further line a recipient. The message
    // itself lies beside it under the same name, ending in .eml.
    std::getline(in, mail.mailFrom);
    for (std::string line; std::getline(in, line);) mail.recipients.push_back(line);
    fs::path data = envelope;
    data.replace_extension(".eml");
    mail.data = ReadWholeFile(data);
    mails.push_back(std::move(mail));
  }
  return mails;
}

// Messages() reads from the folder released here, so a test has to fetch its mails before this
// call.
void SmtpServer::Stop() {
  process_.Stop();
  dir_.reset();
}

}  // namespace tolvane::test
