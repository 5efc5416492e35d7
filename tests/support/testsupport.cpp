#include "testsupport.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tolvane::test {

namespace fs = std::filesystem;

namespace {
std::string UniqueToken() {
  static std::atomic<int> counter{0};
  std::random_device device;
  std::ostringstream token;
  token << getpid() << "_" << counter++ << "_" << (device() % 1000000);
  return token.str();
}
}  // namespace

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("tolvane_test_" + UniqueToken());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests make folders read-only on purpose; give the rights back first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

// Appended, not "t" + string: GCC 12 warns falsely (-Wrestrict) on that at -O3.
PrivateNamespace::PrivateNamespace() : prefix_(std::string("t").append(UniqueToken()).append("_")) {
  setenv("YARROWBY_NAMESPACE", prefix_.c_str(), 1);
}

PrivateNamespace::~PrivateNamespace() {
  // Every shared-memory object of this namespace lives in /dev/shm.
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind(prefix_, 0) == 0) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
  }
  unsetenv("YARROWBY_NAMESPACE");
}

fs::path BuiltProgram(const std::string& name) {
  // Tools are built in a folder of their own name: tools/yarrowby/yarrowby.
  for (const std::string& folder : {"/tools/" + name + "/", std::string("/tools/"),
                                   std::string("/src/shell/"), std::string("/")}) {
    fs::path candidate = fs::path(std::string(TOLVANE_BINARY_DIR) + folder + name);
    if (fs::is_regular_file(candidate)) return candidate;
  }
  for (const auto& entry : fs::recursive_directory_iterator(TOLVANE_BINARY_DIR)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
  }
  throw std::runtime_error("built program not found: " + name);
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteWholeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tolvane::test
