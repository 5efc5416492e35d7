// The local side of a download: a temporary file beside the target that
// replaces the target only when the whole transfer succeeded, so that a
// failed download leaves an existing file as it was and nothing new behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvane::net {

class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile();  // discards the temporary file unless committed
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Makes a temporary file of this process in the target's folder (see
  // platform/temporaryfiles.h), after removing the ones there whose owner
  // has died; false when the folder is missing or not writable.
  [[nodiscard]] bool Create(const std::string& target);
  // Appends a block; false on a write error.
  [[nodiscard]] bool Write(const char* data, std::size_t size);
  // The bytes written so far: what the size check compares.
  [[nodiscard]] std::int64_t Bytes() const { return bytes_; }
  // The path the file takes once committed.
  [[nodiscard]] const std::string& Target() const { return target_; }
  // Writes a block at an offset of the file (blocks may come out of order).
  [[nodiscard]] bool WriteAt(std::uint64_t offset, const char* data, std::size_t size);
  // Flushes and closes the temporary file and renames it over the target,
  // with the rights a new file gets (0666 less the umask); false on failure,
  // and then the temporary file is gone.
  [[nodiscard]] bool Commit();
  void Discard();

 private:
  std::string target_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  std::int64_t bytes_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace tolvane::net
