#include "net/downloadfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/temporaryfiles.h"

namespace tolvane::net {
namespace {

constexpr std::size_t kStreamBuffer = 1 << 20;

unsigned NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace

DownloadFile::~DownloadFile() {
  Discard();
}

bool DownloadFile::Create(const std::string& target) {
  Discard();
  bytes_ = 0;
  target_ = target;
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return false;
  // A temporary file left there by a killed Tolvane goes first.
  RemoveDeadTemporaries(folder);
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
  position_ = 0;
  return true;
}

bool DownloadFile::Write(const char* data, std::size_t size) {
  if (stream_ == nullptr || std::fwrite(data, 1, size, stream_) != size) return false;
  position_ += size;
  bytes_ += static_cast<std::int64_t>(size);
  return true;
}

bool DownloadFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (stream_ == nullptr) return false;
  if (offset != position_) {
    if (fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    position_ = offset;
  }
  return Write(data, size);
}

bool DownloadFile::Commit() {
  if (stream_ == nullptr) return false;
  bool ok = std::fflush(stream_) == 0 && fchmod(fileno(stream_), NewFileMode()) == 0;
  ok = std::fclose(stream_) == 0 && ok;
  stream_ = nullptr;
  if (ok) ok = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (!ok) unlink(temporary_.c_str());
  temporary_.clear();
  return ok;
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
}

}  // namespace tolvane::net
