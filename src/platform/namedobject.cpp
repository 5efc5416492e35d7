#include "platform/namedobject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tolvane {

std::string NamespacePrefix() {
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
  file.fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) return errno == EEXIST ? OpenResult::Exists : OpenResult::OpenFailed;
  if (size == 0 || ftruncate(file.fd, static_cast<off_t>(size)) != 0) {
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
  while (flock(file.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return OpenResult::OpenFailed;
  }
  struct stat status {};
  if (fstat(file.fd, &status) != 0) return OpenResult::OpenFailed;
  std::size_t have = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  if (have < size) {
    if (ftruncate(file.fd, static_cast<off_t>(size)) != 0) return OpenResult::MapFailed;
    have = size;
  }
  void* memory = MapWhole(file.fd, have);
  if (!memory) return OpenResult::MapFailed;
  if (initialise && !initialise(memory, context)) {
    munmap(memory, have);
    return OpenResult::MapFailed;
  }
  flock(file.fd, LOCK_UN);
  data_ = memory;
  size_ = have;
  return OpenResult::Ok;
}

bool SharedMemoryMapping::Remove(const std::string& shmName) {
  return shm_unlink(shmName.c_str()) == 0;
}

}  // namespace tolvane
