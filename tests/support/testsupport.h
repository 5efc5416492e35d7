// Helpers shared by the tests.
#pragma once

#include <filesystem>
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

}  // namespace tolvane::test
