// The replies of an SFTP server (protocol version 3), read from the bytes
// it sent. The server is outside input: every length and count is checked
// against the bytes that are there, and a reply that breaks the protocol
// is told as such, never read past its end. Kept apart from the session so
// that it can be tried with any bytes (fuzz/sftpreply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::net {

// Packet types of the server's replies.
enum : std::uint8_t {
  kSftpVersion = 2,
  kSftpStatus = 101,
  kSftpHandle = 102,
  kSftpData = 103,
  kSftpAttrs = 105,
  kSftpExtendedReply = 201,
};

// Status codes the transfers tell apart.
inline constexpr std::uint32_t kSftpOk = 0;
inline constexpr std::uint32_t kSftpEof = 1;

// The largest reply taken: a DATA of the largest block asked for, with
// room to spare.
inline constexpr std::size_t kMaxReplyPacket = 1024 * 1024;

struct SftpReply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;   // 0 for VERSION, which has none
  std::string_view body;  // after the id (after the type for VERSION)
  // The bytes the reply takes, its length field included; for a Partial
  // cut, the bytes that must be there before it can be cut (4 before its
  // length is known).
  std::size_t packetSize = 0;
};

enum class ReplyCut {
  Whole,    // `reply` holds the first reply
  Partial,  // more bytes must come first
  Broken,   // its length breaks the protocol
};

// The reply at the front of `received`.
[[nodiscard]] ReplyCut CutReply(std::string_view received, SftpReply& reply);

struct SftpStatus {
  std::uint32_t code = 0;
  std::string_view message;  // may be missing (empty), as old servers send it
};

struct SftpAttributes {
  bool hasSize = false;
  std::uint64_t size = 0;
  bool hasTimes = false;
  std::uint32_t modified = 0;  // seconds since 1970, as the server keeps them
};

struct SftpVersion {
  std::uint32_t version = 0;
  bool limits = false;  // the server offers limits@openssh.com
};

// The server's limits (limits@openssh.com); 0 where it sets none.
struct SftpLimits {
  std::uint64_t packetLength = 0;
  std::uint64_t readLength = 0;
  std::uint64_t writeLength = 0;
  std::uint64_t openHandles = 0;
};

// Each reads the body of one reply of its type; false when the body is
// shorter than its fields say.
[[nodiscard]] bool ReadStatus(std::string_view body, SftpStatus& status);
[[nodiscard]] bool ReadHandle(std::string_view body, std::string_view& handle);
[[nodiscard]] bool ReadData(std::string_view body, std::string_view& data);
[[nodiscard]] bool ReadAttributes(std::string_view body, SftpAttributes& attributes);
[[nodiscard]] bool ReadVersion(std::string_view body, SftpVersion& version);
[[nodiscard]] bool ReadLimits(std::string_view body, SftpLimits& limits);

}  // namespace tolvane::net
