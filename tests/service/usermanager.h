// A systemd user manager of a test account of its own, as a station's
// account has one. The account is made with useradd; its manager (systemd
// --user) runs in a private mount namespace with a /run of its own in which
// /run/systemd/system exists - so that it works in a container that was not
// booted with systemd - beside a journald of its own, in a cgroup delegated
// to the account as logind would delegate it. The account's runtime folder
// is a tmpfs at /run/user/UID, as logind makes it, seen from everywhere, so
// that `systemctl --user` reaches the manager from outside the namespace.
// Needs root. Everything goes again with the object: the manager (which
// stops its units first), the journald, every process left in the cgroup,
// the cgroups, the runtime folder and the account; what a killed test run
// left behind goes at the next start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "testsupport.h"

namespace tolvane::test {

class UserManager {
 public:
  UserManager();
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Empty once the manager runs; otherwise why it does not.
  const std::string& Error() const { return error_; }

  const std::string& User() const { return user_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  // The account's home folder (its own, mode 0755).
  const std::filesystem::path& Home() const { return home_; }

  // Adds a variable to the environment that Run gives programs (as a login
  // would: e.g. PATH with an installed prefix, YARROWBY_NAMESPACE).
  void SetEnvironment(const std::string& name, const std::string& value);

  // Runs a program as the account, in its home folder, with the
  // environment of a login (HOME, USER, LOGNAME, XDG_RUNTIME_DIR, PATH, and
  // what SetEnvironment added), until it ends or the time is up.
  ProgramResult Run(const std::vector<std::string>& command, int timeLimitSeconds = 60);
  // systemctl --user ...
  ProgramResult Systemctl(const std::vector<std::string>& arguments);
  // A property of a unit of the manager: systemctl --user show -P NAME UNIT.
  std::string Property(const std::string& unit, const std::string& name);
  // Waits until the property's value passes `test`, or equals `value`;
  // false after the time.
  bool WaitForProperty(const std::string& unit, const std::string& name,
                       const std::function<bool(const std::string&)>& test,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool WaitForProperty(const std::string& unit, const std::string& name, const std::string& value,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs a program as root in the manager's mount namespace, where a
  // booted systemd shows (as it does on a station).
  ProgramResult RunInNamespace(const std::vector<std::string>& command);
  // The journal of the manager's journald, read as root: journalctl ...
  ProgramResult Journal(const std::vector<std::string>& arguments);

  // The process ids of every process of the account's cgroup.
  std::vector<pid_t> Processes() const;

 private:
  bool AddAccount();
  bool StartManager();
  void StopManager();
  void RemoveCgroups();

  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool accountAdded_ = false;
  std::unique_ptr<TempDir> folder_;  // the home and the manager's own output
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  bool runtimeMounted_ = false;
  std::vector<std::filesystem::path> cgroups_;  // the account's, one per hierarchy
  pid_t supervisor_ = -1;  // root in the namespace: the journald's and manager's parent
  std::vector<std::pair<std::string, std::string>> environment_;
  std::string error_;
};

}  // namespace tolvane::test
