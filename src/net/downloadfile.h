// The local side of a download: a file beside the target, under a name of
// its own, that replaces the target only when the whole transfer
// succeeded, so that a failed download leaves an existing file as it was.
// Either a temporary file (removed when the transfer fails; the temporary
// sweep of platform/temporaryfiles.h removes a killed Tolvane's), or a
// partial file that a failed transfer leaves for a later attempt to resume
// (its name is kept in the resume journal, net/resumejournal.h; the sweep
// leaves it alone).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace tolvane::net {

// A partial file's name: ".tolvane-partial-" and 16 random lower-case
// hexadecimal digits.
std::string NewPartialName();
// Whether `name` is one NewPartialName makes.
[[nodiscard]] bool IsPartialName(const std::string& name);

class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile();  // discards a temporary file unless committed; keeps a partial one
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Makes a temporary file of this process in the target's folder (see
  // platform/temporaryfiles.h), after removing the ones there whose owner
  // has died; false when the folder is missing or not writable.
  [[nodiscard]] bool Create(const std::string& target);
  // Opens the partial file `name` (NewPartialName) in the target's folder:
  // a new one from `offset` 0, or, resuming, one that holds at least
  // `offset` bytes, cut to that length. Dead temporaries are swept as by
  // Create. False when it cannot be opened so.
  [[nodiscard]] bool OpenPartial(const std::string& target, const std::string& name,
                                 std::uint64_t offset);
  // The partial file's path ("" for a temporary file).
  const std::string& PartialPath() const { return partial_ ? temporary_ : noPath_; }

  // Appends a block; false on a write error.
  [[nodiscard]] bool Write(const char* data, std::size_t size);
  // The bytes written so far: what the size check compares.
  [[nodiscard]] std::int64_t Bytes() const { return bytes_; }
  // The path the file takes once committed.
  [[nodiscard]] const std::string& Target() const { return target_; }
  // Writes a block at an offset of the file (blocks may come out of order).
  [[nodiscard]] bool WriteAt(std::uint64_t offset, const char* data, std::size_t size);
  // Where the bytes written end without a gap, from the start of the file.
  [[nodiscard]] std::uint64_t Contiguous() const { return contiguous_; }
  // Hands what is buffered to the file, so that Contiguous() bytes are in
  // it even if the process is killed now; its modification time (ns since
  // 1970) in `modified`. False on a write error.
  [[nodiscard]] bool Flush(std::int64_t& modified);
  // Flushes and closes the file and renames it over the target, with the
  // rights a new file gets (0666 less the umask); false on failure, and
  // then the file is gone.
  [[nodiscard]] bool Commit();
  // Closes a partial file and leaves it for a later attempt.
  void Keep();
  // Closes and removes the file.
  void Discard();

 private:
  bool Open(const std::string& target, std::string& folder);
  std::string target_;
  std::string temporary_;
  bool partial_ = false;
  std::string noPath_;
  std::FILE* stream_ = nullptr;
  std::int64_t bytes_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t contiguous_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // written ranges past a gap: start to end
};

}  // namespace tolvane::net
