/*
 * Gives the tests scratch resources of their own and takes most of them away again: folders,
 * environment variables, shared-memory names, pipes, threads and child processes. The temporary
 * folder and the namespace draw unique names from one token maker, so that test processes running
 * side by side do not meet. The objects that change the process environment put it right in their
 * destructors and so must go in reverse order of their making. LayTemporaries fills a folder with
 * files named after a dead and two running processes, and Wrong() later compares the folder with
 * that record.
 */
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tolvane::test {

namespace fs = std::filesystem;

namespace {
// The process id keeps parallel processes apart, the counter keeps calls within one process apart,
// and the random part guards against leftovers of an earlier process with the same id. The third
// call in process 4711 may give "4711_2_83125".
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
  // The error_code overloads keep file errors from throwing out of the destructor; if the folder
  // is already gone, the loop does not run.
  std::error_code ignored;
  // Tests make folders read-only on purpose; give the rights back first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator opens a folder when it is incremented, not when it reaches it, so the rights
    // added here come in time for the descent.
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::optional<std::string>& value)
    : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // previous_ empty, which differs from one set to "".
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// The null test comes first because a std::string must not be built from a null pointer.
ScopedEnvironment::ScopedEnvironment(const char* name, const char* value)
    : ScopedEnvironment(name, value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnvironment::~ScopedEnvironment() {
  // name_ is the caller's pointer, not a copy, so the name must outlive this object; a string
  // literal does.
  if (previous_)
    setenv(name_, previous_->c_str(), 1);
  else
    unsetenv(name_);
}

// Appended, not "t" + string: GCC 12 warns falsely (-Wrestrict) on that at -O3.
PrivateNamespace::PrivateNamespace() : prefix_(std::string("t").append(UniqueToken()).append("_")) {
  // The closing underscore in the prefix keeps one token from being the start of another:
  // "t1_0_12_" does not match "t1_0_123_".
  setenv("YARROWBY_NAMESPACE", prefix_.c_str(), 1);
}

PrivateNamespace::~PrivateNamespace() {
  // Every shared-memory object of this namespace lives in /dev/shm.
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // Directory entries come without the leading slash that shm_unlink expects.
      if (name.rfind(prefix_, 0) == 0) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
  }
  // Removed, not set back to an earlier value, so two of these objects must not overlap in one
  // process.
  unsetenv("YARROWBY_NAMESPACE");
}

fs::path BuiltProgram(const std::string& name) {
  // Tools are built in a folder of their own name: tools/yarrowby/yarrowby.
  for (const std::string& folder : {"/tools/" + name + "/", std::string("/tools/"),
                                   std::string("/src/shell/"), std::string("/")}) {
    fs::path candidate = fs::path(std::string(TOLVANE_BINARY_DIR) + folder + name);
    // The test for a regular file matters: for "yarrowby" the second candidate, tools/yarrowby,
    // can be the tool's folder.
    if (fs::is_regular_file(candidate)) return candidate;
  }
  for (const auto& entry : fs::recursive_directory_iterator(TOLVANE_BINARY_DIR)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
  }
  throw std::runtime_error("built program not found: " + name);
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on any platform.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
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

// mkfifo fails if the path exists. There is no destructor, so the pipe stays until its folder is
// removed.
Fifo::Fifo(fs::path path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
}

void Fifo::Release() const {
  // A writer that comes and goes: a reader waiting in open() goes on and
  // then finds the pipe empty and without writers, the end of the file.
  int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // With no reader at the pipe the non-blocking open fails at once, so Release() itself does not
  // wait.
  if (fd >= 0) close(fd);
}

// `work` must not throw: an exception leaving the thread would end the whole process.
bool EndsWithin(int timeLimitMs, const std::function<void()>& work,
                const std::function<void()>& release) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread worker([&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  bool inTime =
      changed.wait_for(lock, std::chrono::milliseconds(timeLimitMs), [&] { return done; });
  while (!done) {
    // The worker needs the mutex to set `done`, so it is not held while `release` runs. Release is
    // repeated every 100 ms because the work may reach its blocking call later, or block more than
    // once.
    lock.unlock();
    release();
    lock.lock();
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
  }
  lock.unlock();
  // The thread uses the locals of this function by reference and must be gone before they are.
  worker.join();
  return inTime;
}

pid_t EndedProcessId() {
  pid_t child = fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent.
  if (child == 0) _exit(0);
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  int status = 0;
  // Until it is reaped, the ended child still holds its process id and would look alive to a check
  // by signal.
  waitpid(child, &status, 0);
  return child;
}

LaidTemporaries LayTemporaries(const fs::path& folder) {
  const std::string dead = std::to_string(EndedProcessId());
  // The parent, which started this test, serves as the other running process.
  const std::string running = std::to_string(getppid());
  const std::string self = std::to_string(getpid());
  auto name = [](const std::string& pid, const std::string& digits) {
    return ".tolvane-" + pid + "-" + digits + ".tmp";
  };
  LaidTemporaries laid;
  laid.dead = {name(dead, "0123456789abcdef"), name(dead, "fedcba9876543210")};
  laid.kept = {
      name(running, "0123456789abcdef"),
      name(self, "0123456789abcdef"),
      name(dead, "0123456789abcde"),    // a digit short
      name(dead, "0123456789ABCDEF"),   // capitals
      name(dead, "0123456789abcdefa"),  // a digit more
      name("0" + dead, "0123456789abcdef"),
      name(dead + "x", "0123456789abcdef"),
      name("99999999999", "0123456789abcdef"),  // no process id at all
      name(dead, "0123456789abcdef") + ".keep",
      name(dead, "0123456789abcdef").substr(1),  // not hidden
      ".tolvane-0123456789abcdef.tmp",           // no owner named
      ".data.txt.a1B2c3",
      "data.txt",
  };
  for (const std::string& file : laid.dead) WriteWholeFile(folder / file, "left behind");
  for (const std::string& file : laid.kept) WriteWholeFile(folder / file, "keep");
  // A directory, a symbolic link and a file with a second name, each named
  // like a dead owner's temporary file, are not temporary files.
  const std::string directory = name(dead, "1111111111111111");
  const std::string link = name(dead, "2222222222222222");
  const std::string secondName = name(dead, "3333333333333333");
  fs::create_directory(folder / directory);
  fs::create_symlink(folder / "data.txt", folder / link);
  // Needs data.txt in place, which the loop over `kept` has just written.
  fs::create_hard_link(folder / "data.txt", folder / secondName);
  // Added after the writing loop, which would otherwise create plain files under these names.
  laid.kept.insert(laid.kept.end(), {directory, link, secondName});
  return laid;
}

// symlink_status looks at the link itself, so a link whose target has gone still counts as there.
std::string LaidTemporaries::Wrong(const fs::path& folder) const {
  std::string wrong;
  for (const std::string& file : dead)
    if (fs::exists(fs::symlink_status(folder / file))) wrong += "left: " + file + "\n";
  for (const std::string& file : kept)
    if (!fs::exists(fs::symlink_status(folder / file))) wrong += "removed: " + file + "\n";
  return wrong;
}

}  // namespace tolvane::test
