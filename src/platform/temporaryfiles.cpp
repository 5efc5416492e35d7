/*
 * Creates temporary files whose names carry their creator's process id, and sweeps away those
 * whose creator has ended. CreateTemporaryFile draws names from NewTemporaryName;
 * RemoveDeadTemporaries reads them back with ParseTemporaryName and deletes a file only after
 * checking its owner process, type, user and link count. Writer and parser must agree on the
 * format, so a change to one needs the same change in the other.
 */
#include "platform/temporaryfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>

namespace tolvane {

namespace {

constexpr std::string_view NamePrefix = ".tolvane-";
constexpr std::string_view NameSuffix = ".tmp";
constexpr std::size_t RandomDigits = 16;

bool IsLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether the process still runs. A process of another user, or a zombie
// not yet reaped, counts as running.
bool ProcessRuns(pid_t pid) {
  // Signal 0 delivers nothing and only tests that the process exists; an error such as EPERM still
  // means that it does.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string NewTemporaryName() {
  // One generator per thread, so that drawing a name needs no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[64];
  // Repeats NamePrefix, NameSuffix and RandomDigits as literal text; keep them in step.
  std::snprintf(name, sizeof name, ".tolvane-%ld-%016llx.tmp", static_cast<long>(getpid()),
                static_cast<unsigned long long>(random()));
  return name;
}

bool ParseTemporaryName(std::string_view name, pid_t& owner) {
  if (!name.starts_with(NamePrefix) || !name.ends_with(NameSuffix)) return false;
  // The suffix contains no '-', so it cannot overlap the end of the prefix, and this length cannot
  // wrap below zero.
  std::string_view middle =
      name.substr(NamePrefix.size(), name.size() - NamePrefix.size() - NameSuffix.size());
  std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view pid = middle.substr(0, dash);
  std::string_view random = middle.substr(dash + 1);
  // The process id as %ld writes it: no sign, no leading zero.
  if (pid.empty() || pid.size() > 10 || pid.front() < '1' || pid.front() > '9') return false;
  long long value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return false;
  if (random.size() != RandomDigits) return false;
  for (char c : random)
    if (!IsLowerHexDigit(c)) return false;
  owner = static_cast<pid_t>(value);
  return true;
}

int CreateTemporaryFile(const std::string& directory, mode_t mode, std::string& path, int& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = directory + NewTemporaryName();
    // O_EXCL makes open() fail if the name exists, even as a symbolic link, so no existing file is
    // overwritten.
    int opened = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (opened >= 0) {
      path = std::move(candidate);
      fd = opened;
      return 0;
    }
    // Only a name already taken is worth another draw; other errors would come back on each
    // attempt.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int RemoveDeadTemporaries(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.empty() ? "." : directory.c_str()),
                                          closedir);
  if (!dir) return 0;
  const int dirFd = dirfd(dir.get());
  const uid_t user = geteuid();
  int removed = 0;
  while (dirent* entry = readdir(dir.get())) {
    pid_t owner = 0;
    if (!ParseTemporaryName(entry->d_name, owner) || ProcessRuns(owner)) continue;
    struct stat info {};
    // Looks at the entry itself, not at a link's target, and through the open directory, so the
    // check and the removal work in the same folder.
    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != user || info.st_nlink != 1) continue;
    if (unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace tolvane
