// The SFTP protocol (version 3, as OpenSSH's server speaks it) over an
// SshChannel: open, read, write, file size and close, with many requests in
// flight, so that a transfer does not wait a round trip for each block.
//
// Results are libcurl's codes for the same outcomes: 0; a server status
// mapped as libcurl maps it (no such file 78, permission denied 9, ...);
// 79 (CURLE_SSH) for a failed read or write in the middle of a transfer, a
// reply that breaks the protocol, or a link lost after the session began;
// kSessionNotStarted when the link ended before the server's first reply
// (the caller then asks SshFailureCode why).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tolvane::net {

class SshChannel;
class DownloadFile;

inline constexpr int kSessionNotStarted = -1000;

class SftpSession {
 public:
  explicit SftpSession(SshChannel& channel) : channel_(channel) {}

  // INIT and VERSION; the server's read and write limits when it tells them.
  int Start();

  // Opens a remote file: for reading, or for writing (created or cut to
  // length 0, mode 0644 for a new file).
  int OpenForReading(const std::string& path, std::string& handle);
  int OpenForWriting(const std::string& path, std::string& handle);
  // The size the server gives for an open file (FSTAT); kSizeUnknown
  // (net/transfersize.h) when its reply holds none.
  int FileSize(const std::string& handle, std::int64_t& size);
  int Close(const std::string& handle);

  // Sends the whole of the local file fd (read from offset 0 to its end);
  // `sent` is what the server acknowledged. `progress` is called with the
  // acknowledged count whenever it moves. A local read error gives 42
  // (CURLE_ABORTED_BY_CALLBACK, as the transfer's read callback aborted).
  int Upload(const std::string& handle, int fd, std::uint64_t& sent,
             const std::function<void(std::uint64_t)>& progress);
  // Reads the whole remote file into `file`; `received` is the number of
  // bytes written there, without gaps. A local write error gives 23.
  int Download(const std::string& handle, DownloadFile& file, std::uint64_t& received);

 private:
  struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    const char* body = nullptr;  // after the id; valid until Done()
    std::size_t size = 0;
    std::size_t packetSize = 0;
  };
  std::uint32_t Request(std::uint8_t type, const std::string& fields);
  bool ReadReply(Reply& reply);
  void Done(const Reply& reply);
  int LinkLost() const;
  // Waits for the reply to `id`, which must be a STATUS or of `expected`.
  int Exchange(std::uint32_t id, std::uint8_t expected, std::string* body);
  int Open(const std::string& path, std::uint32_t flags, bool withMode, std::string& handle);

  SshChannel& channel_;
  std::uint32_t nextId_ = 1;
  bool started_ = false;
  std::size_t readLength_ = 32 * 1024;
  std::size_t writeLength_ = 32 * 1024;
  std::size_t maxRequests_ = 64;
};

}  // namespace tolvane::net
