// Helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Gives this test process its own YARROWBY_NAMESPACE, so that tests that
// touch named objects can run side by side; removes the objects that carry
// the prefix when it goes.
class PrivateNamespace {
 public:
  PrivateNamespace();
  ~PrivateNamespace();
  PrivateNamespace(const PrivateNamespace&) = delete;
  PrivateNamespace& operator=(const PrivateNamespace&) = delete;

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// Sets an environment variable for one scope (without a value: removes
// it), and restores it when the object goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value);
  // nullptr removes the variable.
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Path of a program built by this project, e.g. BuiltProgram("yarrowby").
std::filesystem::path BuiltProgram(const std::string& name);

// `size` bytes that look random, the same for the same seed.
std::string RandomBytes(std::size_t size, unsigned seed = 7);

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& content);

// A named pipe where a file is expected: whoever opens it for reading and
// waits for a writer would wait for good. Release() lets such a waiter go
// (it then reads an empty file), so that a test can end after a hang.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void Release() const;

 private:
  std::filesystem::path path_;
};

// Runs `work` on a thread of its own and waits for it at most
// `timeLimitMs`. True when it ended in time; otherwise `release` is called
// until the work ends (so that a hang fails the test instead of hanging
// it), and the result is false.
bool EndsWithin(int timeLimitMs, const std::function<void()>& work,
                const std::function<void()>& release);

// Files a killed Tolvane may have left in a folder, and look-alikes that are
// not its temporary files, laid there by hand: `dead` lists the ones whose
// owner no longer runs (the next request that writes into the folder must
// remove them), `kept` everything that must stay - the temporary files of
// this process and of a running one, names that differ from a temporary
// name in any detail, a directory, a symbolic link and a second link of a
// file that carry a dead owner's name.
struct LaidTemporaries {
  std::vector<std::string> dead;
  std::vector<std::string> kept;
  // Names of `dead` still there and of `kept` gone; empty when all is right.
  std::string Wrong(const std::filesystem::path& folder) const;
};
LaidTemporaries LayTemporaries(const std::filesystem::path& folder);

// The process id of a process that has ended (and been reaped).
pid_t EndedProcessId();

}  // namespace tolvane::test
