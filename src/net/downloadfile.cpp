/*
 * Writes go through a buffered stdio stream to a file in the target's folder, which a rename then
 * puts in the target's place. Create or OpenPartial must succeed before writes are accepted. The
 * path held in temporary_ stands for ownership: while it is set, Discard or the destructor still
 * has a file to deal with, and Commit and Keep clear it to let go. Alongside, position_,
 * contiguous_ and ahead_ track which parts of the file are filled when blocks arrive out of order.
 */
#include "net/downloadfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/temporaryfiles.h"

namespace tolvane::net {
namespace {

constexpr std::size_t kStreamBuffer = 1 << 20;
constexpr std::string_view kPartialPrefix = ".tolvane-partial-";
constexpr std::size_t kPartialDigits = 16;

unsigned NewFileMode() {
  // The umask can only be read by setting it, so the second call puts the old one back. A mask of
  // 022 gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace

std::string NewPartialName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char digits[kPartialDigits + 1];
  // Zero padding keeps the length at 16 digits even for small numbers; IsPartialName rejects any
  // other length.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(kPartialPrefix) + digits;
}

bool IsPartialName(const std::string& name) {
  if (name.size() != kPartialPrefix.size() + kPartialDigits || !name.starts_with(kPartialPrefix))
    return false;
  for (char c : name.substr(kPartialPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

DownloadFile::~DownloadFile() {
  if (partial_)
    Keep();
  else
    Discard();
}

// Forgets what was open and splits the target's path; false when it names
// no file.
bool DownloadFile::Open(const std::string& target, std::string& folder) {
  // An earlier file not yet committed or kept is removed here, even a partial one.
  Discard();
  bytes_ = 0;
  position_ = contiguous_ = 0;
  ahead_.clear();
  partial_ = false;
  target_ = target;
  std::size_t slash = target.rfind('/');
  // The folder keeps its slash, so a name can be appended directly: "a/b" gives "a/", a bare "b"
  // gives "".
  folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return false;
  // A temporary file left there by a killed Tolvane goes first.
  RemoveDeadTemporaries(folder);
  return true;
}

bool DownloadFile::Create(const std::string& target) {
  std::string folder;
  if (!Open(target, folder)) return false;
  int fd = -1;
  if (CreateTemporaryFile(folder, 0600, temporary_, fd) != 0) return false;
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    close(fd);
    unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  std::setvbuf(stream_, nullptr, _IOFBF, kStreamBuffer);
  return true;
}

bool DownloadFile::OpenPartial(const std::string& target, const std::string& name,
                               std::uint64_t offset) {
  std::string folder;
  if (!IsPartialName(name) || !Open(target, folder)) return false;
  std::string path = folder + name;
  // Resuming omits O_CREAT, so a vanished partial file fails instead of restarting empty.
  // O_NOFOLLOW refuses a symbolic link under that name.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_CREAT | O_TRUNC : 0);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  struct stat info {};
  // The checks use the open descriptor, so they concern the very file that will be written. With
  // offset 4096, a file of 5000 bytes is cut to 4096 and one of 4000 is refused.
  bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                static_cast<std::uint64_t>(info.st_size) >= offset &&
                ftruncate(fd, static_cast<off_t>(offset)) == 0 &&
                lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
  stream_ = usable ? fdopen(fd, "wb") : nullptr;
  if (stream_ == nullptr) {
    close(fd);
    return false;
  }
  std::setvbuf(stream_, nullptr, _IOFBF, kStreamBuffer);
  temporary_ = path;
  partial_ = true;
  // bytes_ stays 0: it counts what this object writes, not what a resumed file already held.
  position_ = contiguous_ = offset;
  return true;
}

bool DownloadFile::Write(const char* data, std::size_t size) {
  if (stream_ == nullptr || std::fwrite(data, 1, size, stream_) != size) return false;
  // Ranges written past a gap join the run once the gap is filled.
  if (position_ <= contiguous_) {
    // With 100 bytes contiguous, 50 written at 200 wait in ahead_ as 200 to 250; 100 more at 100
    // then reach 200 and carry the run to 250.
    contiguous_ = std::max(contiguous_, position_ + size);
    for (auto range = ahead_.begin(); range != ahead_.end() && range->first <= contiguous_;
         range = ahead_.erase(range))
      contiguous_ = std::max(contiguous_, range->second);
  } else {
    std::uint64_t& end = ahead_[position_];
    end = std::max(end, position_ + size);
  }
  position_ += size;
  bytes_ += static_cast<std::int64_t>(size);
  return true;
}

bool DownloadFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (stream_ == nullptr) return false;
  // Blocks in sequence skip the seek, which could force the buffer out early.
  if (offset != position_) {
    if (fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    position_ = offset;
  }
  return Write(data, size);
}

bool DownloadFile::Flush(std::int64_t& modified) {
  struct stat info {};
  if (stream_ == nullptr || std::fflush(stream_) != 0 || fstat(fileno(stream_), &info) != 0)
    return false;
  modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

bool DownloadFile::Commit() {
  if (stream_ == nullptr) return false;
  // The rights are set before the rename, so the target never appears with the temporary 0600.
  bool ok = std::fflush(stream_) == 0 && fchmod(fileno(stream_), NewFileMode()) == 0;
  // fclose stands first so that the stream is closed even after an earlier failure.
  ok = std::fclose(stream_) == 0 && ok;
  stream_ = nullptr;
  if (ok) ok = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (!ok) unlink(temporary_.c_str());
  temporary_.clear();
  partial_ = false;
  return ok;
}

void DownloadFile::Keep() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  // Forgetting the path without unlinking it is what leaves the file on disk.
  temporary_.clear();
  partial_ = false;
}

void DownloadFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  partial_ = false;
}

}  // namespace tolvane::net
