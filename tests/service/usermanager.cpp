#include "usermanager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAccountPrefix = "tvs_";
constexpr const char* kSystemd = "/usr/lib/systemd/systemd";
constexpr const char* kJournald = "/usr/lib/systemd/systemd-journald";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The mount points of the cgroup hierarchies a manager keeps its units in:
// the unified one (cgroup2) and, on a hybrid system, systemd's own named
// cgroup1 hierarchy.
std::vector<fs::path> CgroupHierarchies() {
  std::vector<fs::path> found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // ID parent major:minor root mount-point options... - type source options
    std::size_t dash = std::find(words.begin(), words.end(), "-") - words.begin();
    if (words.size() < 5 || dash + 3 >= words.size()) continue;
    const std::string& type = words[dash + 1];
    const std::string& options = words[dash + 3];
    if (type == "cgroup2" ||
        (type == "cgroup" && options.find("name=systemd") != std::string::npos))
      found.emplace_back(words[4]);
  }
  return found;
}

// The account's cgroup in one hierarchy, named as logind names a user's
// manager, so that the journal tells the units apart.
fs::path AccountCgroup(const fs::path& hierarchy, uid_t uid) {
  std::string id = std::to_string(uid);
  return hierarchy / ("tolvane-test-" + id + ".slice") / ("user@" + id + ".service");
}

std::vector<pid_t> CgroupProcesses(const fs::path& cgroup) {
  std::vector<pid_t> pids;
  std::error_code ignored;
  if (!fs::is_directory(cgroup, ignored)) return pids;
  auto collect = [&pids](const fs::path& folder) {
    std::ifstream procs(folder / "cgroup.procs");
    for (pid_t pid; procs >> pid;) pids.push_back(pid);
  };
  collect(cgroup);
  for (const auto& entry : fs::recursive_directory_iterator(cgroup, ignored))
    if (entry.is_directory(ignored)) collect(entry.path());
  return pids;
}

// Kills what is left in the account's cgroups (processes the test started
// under the account), waits until they are gone, and removes the cgroups.
void ClearCgroups(const std::vector<fs::path>& cgroups) {
  for (int round = 0; round < 200; ++round) {
    std::vector<pid_t> left;
    for (const fs::path& cgroup : cgroups) {
      std::vector<pid_t> pids = CgroupProcesses(cgroup);
      left.insert(left.end(), pids.begin(), pids.end());
    }
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  for (const fs::path& cgroup : cgroups) {
    std::error_code ignored;
    if (!fs::is_directory(cgroup, ignored)) continue;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(cgroup, ignored))
      if (entry.is_directory(ignored)) folders.push_back(entry.path());
    // The deepest first: a cgroup with children cannot go.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& folder : folders) rmdir(folder.c_str());
    rmdir(cgroup.c_str());
    rmdir(cgroup.parent_path().c_str());
  }
}

bool ProcessAlive(pid_t pid) {
  return kill(pid, 0) == 0 || errno == EPERM;
}

// useradd and userdel refuse while another one holds the account files' lock.
ProgramResult RunAccountTool(const std::vector<std::string>& command) {
  ProgramResult result;
  for (int attempt = 0; attempt < 20; ++attempt) {
    result = RunProgram(command[0], {command.begin() + 1, command.end()});
    if (result.exitCode == 0 || result.errors.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + attempt * 50));
  }
  return result;
}

void RemoveAccountTraces(const std::string& user, uid_t uid) {
  std::vector<fs::path> cgroups;
  for (const fs::path& hierarchy : CgroupHierarchies())
    cgroups.push_back(AccountCgroup(hierarchy, uid));
  ClearCgroups(cgroups);
  fs::path runtime = fs::path("/run/user") / std::to_string(uid);
  umount2(runtime.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(runtime, ignored);
  RunAccountTool({"/usr/sbin/userdel", "-f", user});
}

// Accounts of test runs that were killed before they could clean up.
void RemoveStaleAccounts() {
  std::vector<std::pair<std::string, uid_t>> stale;
  while (passwd* entry = getpwent()) {
    std::string name = entry->pw_name;
    if (name.rfind(kAccountPrefix, 0) != 0) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kAccountPrefix)));
    if (owner > 0 && owner != getpid() && !ProcessAlive(owner))
      stale.emplace_back(name, entry->pw_uid);
  }
  endpwent();
  for (const auto& [name, uid] : stale) RemoveAccountTraces(name, uid);
}

void MakeFolder(const char* path) {
  (void)!mkdir(path, 0755);
}

// The manager's side of the namespace, run as root in a child of the test:
// makes the namespace, starts the journald and the manager, hands the
// manager's id to the test, and when the manager has ended ends the
// journald. Returns the exit code of the child.
int Supervise(int reportFd, int outputFd, const fs::path& keep, const std::string& user, uid_t uid,
              gid_t gid, const std::string& home, const std::vector<fs::path>& cgroups,
              const std::vector<std::string>& environment) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (unshare(CLONE_NEWNS) != 0) return 10;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  // A /run of this namespace's own: a file system of its own, as on a
  // booted system (were it none, units' sandboxes would get an empty one,
  // without the manager's notification socket), holding the marks of a
  // booted systemd and the journal, and the host's /run/user, so that the
  // account's runtime folder is the same everywhere.
  const std::string aside = keep.string();
  if (mount("/run/user", aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 16;
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return 12;
  for (const char* folder : {"/run/user", "/run/systemd", "/run/log"}) MakeFolder(folder);
  if (mount(aside.c_str(), "/run/user", nullptr, MS_MOVE, nullptr) != 0) return 17;
  MakeFolder("/run/systemd/system");
  MakeFolder("/run/systemd/journal");
  // Where units' sandboxes are built; a booted system manager has made it.
  MakeFolder("/run/systemd/unit-root");
  // This journald keeps to itself: it neither takes in nor writes to the
  // kernel's log.
  MakeFolder("/run/systemd/journald.conf.d");
  int drop = open("/run/systemd/journald.conf.d/test.conf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const char journalConf[] = "[Journal]\nReadKMsg=no\nForwardToKMsg=no\nForwardToWall=no\n";
  if (drop < 0 || write(drop, journalConf, sizeof journalConf - 1) < 0) return 15;
  close(drop);
  struct stat info {};
  if (stat("/var/log/journal", &info) == 0 &&
      mount("tmpfs", "/var/log/journal", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return 13;

  pid_t journald = fork();
  if (journald == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(outputFd, 1);
    dup2(outputFd, 2);
    // Its own messages to its output, not to the kernel's log.
    char target[] = "SYSTEMD_LOG_TARGET=console";
    char* env[] = {target, nullptr};
    execle(kJournald, kJournald, nullptr, env);
    _exit(127);
  }
  for (int i = 0; i < 500 && stat(kJournalSocket, &info) != 0; ++i) usleep(10000);

  // Into the account's cgroups, which the manager then runs below.
  for (const fs::path& cgroup : cgroups) {
    int procs = open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0 || write(procs, "0", 1) != 1) return 14;
    close(procs);
  }

  std::vector<char*> env;
  for (const std::string& variable : environment)
    env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  pid_t manager = fork();
  if (manager == 0) {
    dup2(outputFd, 1);
    dup2(outputFd, 2);
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // after setuid, which clears it
    if (chdir(home.c_str()) != 0) _exit(126);
    execle(kSystemd, kSystemd, "--user", nullptr, env.data());
    _exit(127);
  }
  (void)!write(reportFd, &manager, sizeof manager);
  close(reportFd);
  int status = 0;
  while (waitpid(manager, &status, 0) < 0 && errno == EINTR) {
  }
  kill(journald, SIGTERM);
  while (waitpid(journald, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

UserManager::UserManager() {
  if (geteuid() != 0) {
    error_ = "a user manager for a test account needs root";
    return;
  }
  if (access(kSystemd, X_OK) != 0 || access(kJournald, X_OK) != 0) {
    error_ = "systemd is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  RemoveStaleAccounts();
  if (AddAccount()) StartManager();
}

UserManager::~UserManager() {
  StopManager();
  if (accountAdded_) RemoveAccountTraces(user_, uid_);
}

bool UserManager::AddAccount() {
  static int counter = 0;
  std::random_device device;
  user_ = std::string(kAccountPrefix) + std::to_string(getpid()) + "_" + std::to_string(counter++) +
          "_" + std::to_string(device() % 1000);
  folder_ = std::make_unique<TempDir>();
  fs::permissions(folder_->path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  home_ = folder_->path() / "home";
  ProgramResult added =
      RunAccountTool({"/usr/sbin/useradd", "--system", "--user-group", "--create-home",
                      "--home-dir", home_.string(), "--shell", "/bin/sh", user_});
  if (added.exitCode != 0) {
    error_ = "useradd " + user_ + " failed: " + added.output + added.errors;
    return false;
  }
  accountAdded_ = true;
  passwd* entry = getpwnam(user_.c_str());
  if (entry == nullptr) {
    error_ = "the new account " + user_ + " is not found";
    return false;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return true;
}

bool UserManager::StartManager() {
  // The runtime folder, made as logind makes it: a file system of its own
  // (the manager's sandboxes rely on that), seen from everywhere.
  runtime_ = fs::path("/run/user") / std::to_string(uid_);
  std::error_code failed;
  fs::create_directories(runtime_, failed);
  std::string options =
      "mode=0700,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(gid_) + ",size=10%";
  if (failed ||
      mount("tmpfs", runtime_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "cannot make " + runtime_.string() + ": " + std::strerror(errno);
    return false;
  }
  runtimeMounted_ = true;
  // The account's cgroups, delegated to it.
  std::vector<fs::path> hierarchies = CgroupHierarchies();
  if (hierarchies.empty()) {
    error_ = "no cgroup hierarchy is mounted";
    return false;
  }
  for (const fs::path& hierarchy : hierarchies) {
    fs::path cgroup = AccountCgroup(hierarchy, uid_);
    fs::create_directories(cgroup, failed);
    cgroups_.push_back(cgroup);
    if (failed) {
      error_ = "cannot make the cgroup " + cgroup.string() + ": " + failed.message();
      return false;
    }
    (void)!chown(cgroup.c_str(), uid_, gid_);
    for (const auto& entry : fs::directory_iterator(cgroup, failed))
      (void)!chown(entry.path().c_str(), uid_, gid_);
  }

  std::vector<std::string> environment = {
      "HOME=" + home_.string(),
      "USER=" + user_,
      "LOGNAME=" + user_,
      "SHELL=/bin/sh",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime_.string(),
      "LANG=C.UTF-8",
  };
  std::string output = (folder_->path() / "manager.log").string();
  // Where the host's /run/user waits while the namespace gets its own /run.
  fs::path keep = folder_->path() / "run-user";
  fs::create_directories(keep);
  int outputFd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int report[2];
  if (outputFd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    error_ = "cannot set up the manager's output";
    return false;
  }
  supervisor_ = fork();
  if (supervisor_ == 0) {
    close(report[0]);
    _exit(Supervise(report[1], outputFd, keep, user_, uid_, gid_, home_.string(), cgroups_,
                    environment));
  }
  close(report[1]);
  close(outputFd);
  pid_t manager = -1;
  pollfd reported{report[0], POLLIN, 0};
  if (poll(&reported, 1, 20000) <= 0 || read(report[0], &manager, sizeof manager) <= 0) {
    close(report[0]);
    int status = 0;
    waitpid(supervisor_, &status, 0);
    supervisor_ = -1;
    error_ = "the manager's namespace could not be set up (status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             "): " + ReadWholeFile(output);
    return false;
  }
  close(report[0]);

  // Up once its start-up jobs are done.
  for (auto end = std::chrono::steady_clock::now() + 30s;;) {
    ProgramResult state = Systemctl({"show", "-P", "SystemState"});
    if (state.output == "running\n" || state.output == "degraded\n") break;
    if (std::chrono::steady_clock::now() > end) {
      error_ =
          "the manager did not come up: " + state.output + state.errors + ReadWholeFile(output);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void UserManager::StopManager() {
  if (supervisor_ > 0) {
    // The manager stops its units and ends; its supervisor then ends the
    // journald and itself.
    Systemctl({"exit"});
    int status = 0;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
      if (waitpid(supervisor_, &status, WNOHANG) == supervisor_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      kill(supervisor_, SIGKILL);
      waitpid(supervisor_, &status, 0);
    }
    supervisor_ = -1;
  }
  ClearCgroups(cgroups_);
  if (runtimeMounted_) umount2(runtime_.c_str(), MNT_DETACH);
  runtimeMounted_ = false;
  std::error_code ignored;
  if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
}

void UserManager::SetEnvironment(const std::string& name, const std::string& value) {
  environment_.emplace_back(name, value);
}

ProgramResult UserManager::Run(const std::vector<std::string>& command, int timeLimitSeconds) {
  std::vector<std::string> arguments = {
      "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--init-groups", "--",
      "/usr/bin/env", "-i", "-C", home_.string(), "HOME=" + home_.string(), "USER=" + user_,
      "LOGNAME=" + user_, "XDG_RUNTIME_DIR=" + runtime_.string(), "LANG=C.UTF-8",
      // Outside the manager's namespace no
      // booted systemd shows; systemctl
      // would refuse to act for it.
      "SYSTEMD_OFFLINE=0"};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& [name, value] : environment_) {
    if (name == "PATH")
      path = value;
    else
      arguments.push_back(name + "=" + value);
  }
  arguments.push_back("PATH=" + path);
  arguments.insert(arguments.end(), command.begin(), command.end());
  return RunProgram("/usr/bin/setpriv", arguments, timeLimitSeconds);
}

ProgramResult UserManager::Systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"systemctl", "--user", "--no-pager"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return Run(command);
}

std::string UserManager::Property(const std::string& unit, const std::string& name) {
  std::string value = Systemctl({"show", "-P", name, unit}).output;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool UserManager::WaitForProperty(const std::string& unit, const std::string& name,
                                  const std::function<bool(const std::string&)>& test,
                                  std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (test(Property(unit, name))) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool UserManager::WaitForProperty(const std::string& unit, const std::string& name,
                                  const std::string& value, std::chrono::milliseconds limit) {
  return WaitForProperty(
      unit, name, [&value](const std::string& now) { return now == value; }, limit);
}

ProgramResult UserManager::RunInNamespace(const std::vector<std::string>& command) {
  std::vector<std::string> arguments = {"-t", std::to_string(supervisor_), "-m", "--"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return RunProgram("/usr/bin/nsenter", arguments);
}

ProgramResult UserManager::Journal(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"journalctl", "--no-pager"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunInNamespace(command);
}

std::vector<pid_t> UserManager::Processes() const {
  std::vector<pid_t> pids;
  for (const fs::path& cgroup : cgroups_) {
    std::vector<pid_t> found = CgroupProcesses(cgroup);
    pids.insert(pids.end(), found.begin(), found.end());
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace tolvane::test
