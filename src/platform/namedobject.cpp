/*
 * Derives object names from a per-thread or environment prefix and maps shared-memory objects into
 * the process. A NamedObjectCall keeps its prefix and deadline in thread-local variables, where
 * the name functions and the file lock find them without extra parameters. Each way of opening
 * drops the current mapping first and sets the members only on success, so a failed open leaves
 * the object unmapped. Descriptors are closed on return, since a mapping outlives its descriptor.
 */
#include "platform/namedobject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace tolvane {

namespace {

thread_local const std::string* callPrefix = nullptr;
thread_local NamedObjectCall::Deadline callDeadline;
thread_local bool callTimedOut = false;

}  // namespace

// The outer call's values are saved so that calls can nest. The destructor also puts back the
// outer timeout flag, so TimedOut() must be read while this object still exists.
NamedObjectCall::NamedObjectCall(const std::string* prefix, Deadline deadline)
    : previousPrefix_(callPrefix), previousDeadline_(callDeadline), previousTimedOut_(callTimedOut) {
  callPrefix = prefix;
  callDeadline = deadline;
  callTimedOut = false;
}

NamedObjectCall::~NamedObjectCall() {
  callPrefix = previousPrefix_;
  callDeadline = previousDeadline_;
  callTimedOut = previousTimedOut_;
}

NamedObjectCall::Deadline NamedObjectCall::CurrentDeadline() { return callDeadline; }

void NamedObjectCall::NoteTimedOut() { callTimedOut = true; }

bool NamedObjectCall::TimedOut() { return callTimedOut; }

std::string NamespacePrefix() {
  // A prefix that is set but empty still counts, and the environment is then not consulted.
  if (callPrefix) return *callPrefix;
  const char* prefix = std::getenv("YARROWBY_NAMESPACE");
  return prefix ? prefix : "";
}

std::string NamedObjectName(std::string_view name) {
  return NamespacePrefix() + std::string(name);
}

std::string SharedMemoryName(std::string_view name) {
  // Appended rather than "/" + string: GCC 12 at -O3 warns falsely
  // (-Wrestrict) on that operator's inlined insert.
  std::string shmName = "/";
  shmName += NamedObjectName(name);
  return shmName;
}

namespace {

// Closes a descriptor on every path.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// An exclusive flock, given up at the call's deadline: whoever holds it
// (an opener that stopped halfway) must not hold a caller with a limit.
bool LockFile(int fd) {
  const NamedObjectCall::Deadline deadline = NamedObjectCall::CurrentDeadline();
  if (!deadline) {
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  // flock has no timed form, so the lock is polled with pauses of 100, 200, 400 microseconds and
  // so on up to 10 milliseconds. Trying before looking at the clock lets a deadline already past
  // still take a free lock.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      NamedObjectCall::NoteTimedOut();
      return false;
    }
    // The pause is cut to the time left, so the last try comes about at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

void* MapWhole(int fd, std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

}  // namespace

SharedMemoryMapping::~SharedMemoryMapping() { Release(); }

SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its address is overwritten. Without the self-assignment test
    // this would unmap the very memory being moved.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedMemoryMapping::Release() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

SharedMemoryMapping::OpenResult SharedMemoryMapping::CreateNew(const std::string& shmName,
                                                               std::size_t size) {
  Release();
  FileDescriptor file;
  // O_EXCL makes the check for the name and the creation one step, so two creators cannot both
  // succeed.
  file.fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) return errno == EEXIST ? OpenResult::Exists : OpenResult::OpenFailed;
  if (size == 0 || ftruncate(file.fd, static_cast<off_t>(size)) != 0) {
    // The name was created just above, so it is removed again; otherwise the next attempt would
    // report Exists.
    shm_unlink(shmName.c_str());
    return OpenResult::MapFailed;
  }
  void* memory = MapWhole(file.fd, size);
  if (!memory) {
    shm_unlink(shmName.c_str());
    return OpenResult::MapFailed;
  }
  data_ = memory;
  size_ = size;
  return OpenResult::Ok;
}

SharedMemoryMapping::OpenResult SharedMemoryMapping::OpenExisting(const std::string& shmName,
                                                                  std::size_t minimumSize) {
  Release();
  FileDescriptor file;
  file.fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (file.fd < 0) return errno == ENOENT ? OpenResult::NotFound : OpenResult::OpenFailed;
  struct stat status {};
  // An object whose creator has not yet sized it has length 0 and is refused here, even with a
  // minimum of 0.
  if (fstat(file.fd, &status) != 0 || status.st_size <= 0 ||
      static_cast<std::size_t>(status.st_size) < minimumSize)
    return OpenResult::MapFailed;
  std::size_t size = static_cast<std::size_t>(status.st_size);
  void* memory = MapWhole(file.fd, size);
  if (!memory) return OpenResult::MapFailed;
  data_ = memory;
  size_ = size;
  return OpenResult::Ok;
}

SharedMemoryMapping::OpenResult SharedMemoryMapping::OpenOrCreate(const std::string& shmName,
                                                                  std::size_t size,
                                                                  Initialiser initialise,
                                                                  void* context) {
  Release();
  FileDescriptor file;
  file.fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file.fd < 0) return OpenResult::OpenFailed;
  // The lock makes growing and first initialisation one step for all openers.
  if (!LockFile(file.fd))
    return NamedObjectCall::TimedOut() ? OpenResult::TimedOut : OpenResult::OpenFailed;
  struct stat status {};
  // The size is read only under the lock. A size read earlier could be out of date, and ftruncate
  // would then cut an object that another opener had grown.
  if (fstat(file.fd, &status) != 0) return OpenResult::OpenFailed;
  std::size_t have = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  // Objects grow but never shrink: asking for 64 bytes of a 100-byte object maps all 100. Added
  // bytes read as zero, which is what an initialiser finds in a new object.
  if (have < size) {
    if (ftruncate(file.fd, static_cast<off_t>(size)) != 0) return OpenResult::MapFailed;
    have = size;
  }
  void* memory = MapWhole(file.fd, have);
  if (!memory) return OpenResult::MapFailed;
  // The initialiser runs at every open, so it must recognise memory that is already set up. On
  // failure the object keeps its name, and a later open can try again.
  if (initialise && !initialise(memory, context)) {
    munmap(memory, have);
    return OpenResult::MapFailed;
  }
  // On Linux the mapping keeps the open file alive, so closing the descriptor would not give up
  // the lock here. The failure path above unmaps first for that reason to hold.
  flock(file.fd, LOCK_UN);
  data_ = memory;
  size_ = have;
  return OpenResult::Ok;
}

// Only the name goes: existing mappings stay usable, and a later create under the same name makes
// a separate object.
bool SharedMemoryMapping::Remove(const std::string& shmName) {
  return shm_unlink(shmName.c_str()) == 0;
}

}  // namespace tolvane
