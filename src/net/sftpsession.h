// The SFTP protocol (version 3, as OpenSSH's server speaks it) over an
// SshChannel: open, read, write, file attributes and close, with many
// requests in flight, so that a transfer does not wait a round trip for each
// block.
//
// Results are libcurl's codes for the same outcomes: 0; a server status
// mapped as libcurl maps it (no such file 78, permission denied 9, ...);
// 79 (CURLE_SSH) for a failed read or write in the middle of a transfer, a
// reply that breaks the protocol, or a link lost after the session began;
// 28 (CURLE_OPERATION_TIMEDOUT) when the channel stalled; 42
// (CURLE_ABORTED_BY_CALLBACK) when a stop was asked for;
// kSessionNotStarted when the link ended before the server's first reply
// (the caller then asks SshFailureCode why).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/sftpreply.h"

namespace tolvane::net {

class SshChannel;
class DownloadFile;
class Pacer;

inline constexpr int kSessionNotStarted = -1000;
inline constexpr int kTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT
inline constexpr int kStopped = 42;   // CURLE_ABORTED_BY_CALLBACK

// What a transfer gives the session to do beside the data.
struct TransferHooks {
  // How far the transfer has come, whenever it moved: the bytes the other
  // side holds without a gap, from the start of the file.
  std::function<void(std::uint64_t)> progress;
  // Called about once a second and when the transfer ends, with the same
  // count; for the resume journal.
  std::function<void(std::uint64_t)> checkpoint;
  // Paces the requests; nullptr: as fast as the link goes.
  Pacer* pacer = nullptr;
};

class SftpSession {
 public:
  explicit SftpSession(SshChannel& channel) : channel_(channel) {}

  // INIT and VERSION; the server's read and write limits when it tells them.
  int Start();

  // Opens a remote file: for reading; for writing, created or cut to length
  // 0 (mode 0644 for a new file); or for writing where an earlier attempt
  // stopped: created when missing, never cut, readable.
  int OpenForReading(const std::string& path, std::string& handle);
  int OpenForWriting(const std::string& path, std::string& handle);
  int OpenForResuming(const std::string& path, std::string& handle);
  // The attributes the server gives for an open file (FSTAT).
  int Attributes(const std::string& handle, SftpAttributes& attributes);
  // The size the server gives for an open file; kSizeUnknown
  // (net/transfersize.h) when its reply holds none.
  int FileSize(const std::string& handle, std::int64_t& size);
  // Reads exactly `size` bytes at `offset` (a short read is asked for
  // again); a failure when the file ends before.
  int ReadExactly(const std::string& handle, std::uint64_t offset, std::size_t size,
                  std::string& data);
  int Close(const std::string& handle);

  // Sends the local file fd from `offset` to its end; `acknowledged` is
  // where the bytes the server acknowledged end without a gap. A local read
  // error gives 42 (CURLE_ABORTED_BY_CALLBACK, as the transfer's read
  // callback aborted).
  int Upload(const std::string& handle, int fd, std::uint64_t offset, std::uint64_t& acknowledged,
             const TransferHooks& hooks);

  // What a download found wrong with the size, beside its code 18.
  enum class SizeFault { None, LongerThanStated, ShorterThanStated };
  // Reads the remote file from `offset` into `file`. With a stated size
  // (>= 0) nothing is read past it: data beyond it fails the transfer at
  // once with 18 (CURLE_PARTIAL_FILE) and is not written, and so does an
  // end of the file before it (`fault` tells which). Without one, the file
  // is read to its end. `received` is the bytes written, without gaps. A
  // local write error gives 23.
  int Download(const std::string& handle, DownloadFile& file, std::uint64_t offset,
               std::int64_t statedSize, std::uint64_t& received, const TransferHooks& hooks,
               SizeFault& fault);

 private:
  enum class Got { Reply, NotYet, Lost };
  std::uint32_t Request(std::uint8_t type, const std::string& fields);
  // The next reply, waiting at most until `until`.
  Got ReadReply(SftpReply& reply, std::chrono::steady_clock::time_point until =
                                      std::chrono::steady_clock::time_point::max());
  void Done(const SftpReply& reply);
  int LinkLost() const;
  // Waits for the reply to `id`, which must be a STATUS or of `expected`.
  int Exchange(std::uint32_t id, std::uint8_t expected, std::string* body);
  int Open(const std::string& path, std::uint32_t flags, bool withMode, std::string& handle);

  SshChannel& channel_;
  std::uint32_t nextId_ = 1;
  bool started_ = false;
  bool broken_ = false;  // a reply broke the protocol
  std::size_t readLength_ = 32 * 1024;
  std::size_t writeLength_ = 32 * 1024;
  std::size_t maxRequests_ = 64;
};

}  // namespace tolvane::net
