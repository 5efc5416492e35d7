// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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

// Path of a program built by this project, e.g. BuiltProgram("yarrowby").
std::filesystem::path BuiltProgram(const std::string& name);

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

}  // namespace tolvane::test
