#include "net/sftpsession.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "net/downloadfile.h"
#include "net/sshchannel.h"
#include "net/transfersize.h"
#include "platform/regularfile.h"

namespace tolvane::net {
namespace {

// Packet types and flags of the protocol's version 3.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFstat = 8,
  kExtended = 200,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kAttrs = 105,
  kExtendedReply = 201,
};
constexpr std::uint32_t kOpenRead = 0x01;
constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenTruncate = 0x10;
constexpr std::uint32_t kAttrSize = 0x01;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kNewFileMode = 0644;
constexpr std::uint32_t kStatusOk = 0;
constexpr std::uint32_t kStatusEof = 1;

constexpr std::uint32_t kProtocolVersion = 3;
constexpr const char* kLimitsExtension = "limits@openssh.com";
// What OpenSSH's sftp uses at most: 64 requests in flight, blocks of up to
// the protocol's 256 KiB message less room for the header.
constexpr std::size_t kMaxRequests = 64;
constexpr std::size_t kMaxBlock = 256 * 1024 - 1024;
constexpr std::size_t kMaxReplyPacket = 1024 * 1024;
constexpr std::size_t kFirstReads = 8;
// The upload keeps this much queued for the SSH client (beside what its
// socket holds), and queues more when it falls below the half.
constexpr std::size_t kUploadQueue = 2 * 1024 * 1024;

constexpr int kRemoteFileMissing = 78;  // CURLE_REMOTE_FILE_NOT_FOUND
constexpr int kTransferFailed = 79;     // CURLE_SSH
constexpr int kLocalWriteError = 23;    // CURLE_WRITE_ERROR
constexpr int kLocalReadError = 42;     // CURLE_ABORTED_BY_CALLBACK

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t value) {
  PutU32(out, static_cast<std::uint32_t>(value >> 32));
  PutU32(out, static_cast<std::uint32_t>(value));
}
void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads fields from a reply body; any read past its end marks it bad.
class Fields {
 public:
  Fields(const char* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t U32() {
    if (size_ - at_ < 4 || bad_) return Fail();
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data_[at_ + i]);
    at_ += 4;
    return value;
  }
  std::uint64_t U64() {
    std::uint64_t high = U32();
    return (high << 32) | U32();
  }
  std::string_view String() {
    std::uint32_t length = U32();
    if (bad_ || size_ - at_ < length) return Fail(), std::string_view();
    std::string_view text(data_ + at_, length);
    at_ += length;
    return text;
  }
  bool AtEnd() const { return at_ >= size_; }
  bool Bad() const { return bad_; }

 private:
  std::uint32_t Fail() {
    bad_ = true;
    return 0;
  }
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

std::uint32_t ReadU32(const char* at) {
  return Fields(at, 4).U32();
}

// A server status as libcurl maps it for the transfer's open step.
int StatusResult(std::uint32_t status) {
  switch (status) {
    case kStatusOk:
      return 0;
    case 2:   // no such file
    case 10:  // no such path
      return kRemoteFileMissing;
    case 3:       // permission denied
    case 12:      // write protect
    case 17:      // lock conflict
      return 9;   // CURLE_REMOTE_ACCESS_DENIED
    case 14:      // no space on file system
    case 15:      // quota exceeded
      return 70;  // CURLE_REMOTE_DISK_FULL
    case 11:      // file already exists
      return 73;  // CURLE_REMOTE_FILE_EXISTS
    case 18:      // directory not empty
      return 21;  // CURLE_QUOTE_ERROR
    default:
      return kTransferFailed;
  }
}

void TraceStatus(const char* step, Fields& fields, std::uint32_t status) {
  std::string_view message = fields.String();
  std::fprintf(stderr, "* sftp: %s: status %u %.*s\n", step, status,
               static_cast<int>(message.size()), message.data());
}

}  // namespace

std::uint32_t SftpSession::Request(std::uint8_t type, const std::string& fields) {
  std::uint32_t id = nextId_++;
  std::string packet;
  PutU32(packet, static_cast<std::uint32_t>(1 + 4 + fields.size()));
  packet += static_cast<char>(type);
  PutU32(packet, id);
  packet += fields;
  channel_.Queue(packet.data(), packet.size());
  return id;
}

bool SftpSession::ReadReply(Reply& reply) {
  if (!channel_.WaitFor(4)) return false;
  std::uint32_t length = ReadU32(channel_.ReceivedData());
  if (length < 5 || length > kMaxReplyPacket) {
    std::fprintf(stderr, "* sftp: a reply of %u bytes breaks the protocol\n", length);
    return false;
  }
  if (!channel_.WaitFor(4 + static_cast<std::size_t>(length))) return false;
  const char* data = channel_.ReceivedData() + 4;
  reply.type = static_cast<std::uint8_t>(data[0]);
  reply.packetSize = 4 + static_cast<std::size_t>(length);
  if (reply.type == kVersion) {  // no id
    reply.id = 0;
    reply.body = data + 1;
    reply.size = length - 1;
    return true;
  }
  if (length < 5 + 4) return false;
  reply.id = ReadU32(data + 1);
  reply.body = data + 5;
  reply.size = length - 5;
  return true;
}

void SftpSession::Done(const Reply& reply) {
  channel_.Consume(reply.packetSize);
}

int SftpSession::LinkLost() const {
  return started_ ? kTransferFailed : kSessionNotStarted;
}

int SftpSession::Start() {
  std::string packet;
  PutU32(packet, 5);
  packet += static_cast<char>(kInit);
  PutU32(packet, kProtocolVersion);
  channel_.Queue(packet.data(), packet.size());
  Reply reply;
  if (!ReadReply(reply)) return LinkLost();
  if (reply.type != kVersion) return kTransferFailed;
  started_ = true;
  channel_.StopAnsweringPasswords();
  Fields fields(reply.body, reply.size);
  std::uint32_t version = fields.U32();
  bool limits = false;
  while (!fields.Bad() && !fields.AtEnd()) {
    std::string_view name = fields.String();
    fields.String();
    if (name == kLimitsExtension) limits = true;
  }
  Done(reply);
  std::fprintf(stderr, "* sftp: protocol version %u\n", version);
  if (version < kProtocolVersion) return kTransferFailed;
  if (!limits) return 0;

  std::string request;
  PutString(request, kLimitsExtension);
  std::uint32_t id = Request(kExtended, request);
  std::string body;
  if (int result = Exchange(id, kExtendedReply, &body); result != 0) return 0;  // keep defaults
  Fields values(body.data(), body.size());
  values.U64();  // largest packet
  std::uint64_t readLength = values.U64();
  std::uint64_t writeLength = values.U64();
  std::uint64_t handles = values.U64();
  if (!values.Bad()) {
    if (readLength > 0)
      readLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(readLength, kMaxBlock));
    if (writeLength > 0)
      writeLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(writeLength, kMaxBlock));
    if (handles > 0)
      maxRequests_ = static_cast<std::size_t>(std::min<std::uint64_t>(handles, kMaxRequests));
  }
  std::fprintf(stderr, "* sftp: blocks of %zu bytes read, %zu written, %zu in flight\n",
               readLength_, writeLength_, maxRequests_);
  return 0;
}

int SftpSession::Exchange(std::uint32_t id, std::uint8_t expected, std::string* body) {
  Reply reply;
  if (!ReadReply(reply)) return LinkLost();
  if (reply.id != id) {
    Done(reply);
    return kTransferFailed;
  }
  int result = 0;
  if (reply.type == kStatus) {
    Fields fields(reply.body, reply.size);
    std::uint32_t status = fields.U32();
    if (status != kStatusOk) {
      TraceStatus("refused", fields, status);
      result = StatusResult(status);
    } else if (expected != kStatus) {
      result = kTransferFailed;  // a plain OK where a handle or data was due
    }
  } else if (reply.type == expected) {
    if (body != nullptr) body->assign(reply.body, reply.size);
  } else {
    result = kTransferFailed;
  }
  Done(reply);
  return result;
}

int SftpSession::Open(const std::string& path, std::uint32_t flags, bool withMode,
                      std::string& handle) {
  std::string fields;
  PutString(fields, path);
  PutU32(fields, flags);
  PutU32(fields, withMode ? kAttrPermissions : 0);
  if (withMode) PutU32(fields, kNewFileMode);
  std::uint32_t id = Request(kOpen, fields);
  std::string body;
  int result = Exchange(id, kHandle, &body);
  if (result != 0) return result;
  Fields values(body.data(), body.size());
  handle = std::string(values.String());
  return values.Bad() ? kTransferFailed : 0;
}

int SftpSession::OpenForReading(const std::string& path, std::string& handle) {
  return Open(path, kOpenRead, false, handle);
}

int SftpSession::OpenForWriting(const std::string& path, std::string& handle) {
  return Open(path, kOpenWrite | kOpenCreate | kOpenTruncate, true, handle);
}

int SftpSession::FileSize(const std::string& handle, std::int64_t& size) {
  std::string fields;
  PutString(fields, handle);
  std::string body;
  int result = Exchange(Request(kFstat, fields), kAttrs, &body);
  if (result != 0) return result;
  Fields values(body.data(), body.size());
  std::uint32_t flags = values.U32();
  if (values.Bad()) return kTransferFailed;
  size = kSizeUnknown;
  if ((flags & kAttrSize) == 0) return 0;
  std::uint64_t stated = values.U64();
  if (values.Bad() || stated > static_cast<std::uint64_t>(INT64_MAX)) return kTransferFailed;
  size = static_cast<std::int64_t>(stated);
  return 0;
}

int SftpSession::Close(const std::string& handle) {
  std::string fields;
  PutString(fields, handle);
  return Exchange(Request(kClose, fields), kStatus, nullptr);
}

int SftpSession::Upload(const std::string& handle, int fd, std::uint64_t& sent,
                        const std::function<void(std::uint64_t)>& progress) {
  // One WRITE: length, type, id, handle, offset, data length, data.
  const std::size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
  std::map<std::uint32_t, std::size_t> inFlight;
  std::uint64_t offset = 0;
  std::uint64_t acknowledged = 0;
  bool localEnd = false;
  sent = 0;
  for (;;) {
    while (!localEnd && inFlight.size() < maxRequests_ && channel_.Queued() < kUploadQueue) {
      char* packet = channel_.Reserve(header + writeLength_);
      std::size_t filled = 0;
      if (!ReadAt(fd, packet + header, writeLength_, offset, filled)) {
        channel_.Commit(0);
        std::fprintf(stderr, "* sftp: the local file cannot be read\n");
        return kLocalReadError;
      }
      if (filled == 0) {
        channel_.Commit(0);
        localEnd = true;
        break;
      }
      std::uint32_t id = nextId_++;
      std::string start;
      PutU32(start, static_cast<std::uint32_t>(header - 4 + filled));
      start += static_cast<char>(kWrite);
      PutU32(start, id);
      PutString(start, handle);
      PutU64(start, offset);
      PutU32(start, static_cast<std::uint32_t>(filled));
      std::copy(start.begin(), start.end(), packet);
      channel_.Commit(header + filled);
      inFlight.emplace(id, filled);
      offset += filled;
      if (filled < writeLength_) localEnd = true;
    }
    if (inFlight.empty()) break;
    // A reply, or room to queue more blocks.
    const bool more = !localEnd && inFlight.size() < maxRequests_;
    if (!channel_.WaitFor(4, more ? kUploadQueue / 2 : 0)) return LinkLost();
    if (channel_.Received() < 4) continue;
    Reply reply;
    if (!ReadReply(reply)) return LinkLost();
    auto request = inFlight.find(reply.id);
    if (reply.type != kStatus || request == inFlight.end()) {
      Done(reply);
      return kTransferFailed;
    }
    Fields fields(reply.body, reply.size);
    std::uint32_t status = fields.U32();
    if (status != kStatusOk) {
      TraceStatus("write refused", fields, status);
      Done(reply);
      return kTransferFailed;
    }
    Done(reply);
    acknowledged += request->second;
    inFlight.erase(request);
    progress(acknowledged);
  }
  sent = acknowledged;
  return 0;
}

int SftpSession::Download(const std::string& handle, DownloadFile& file, std::uint64_t& received) {
  struct Range {
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::map<std::uint32_t, Range> inFlight;
  auto ask = [&](std::uint64_t offset, std::size_t length) {
    std::string fields;
    PutString(fields, handle);
    PutU64(fields, offset);
    PutU32(fields, static_cast<std::uint32_t>(length));
    inFlight.emplace(Request(kRead, fields), Range{offset, static_cast<std::uint32_t>(length)});
  };
  std::uint64_t next = 0;
  std::uint64_t end = UINT64_MAX;  // where the server said the file ends
  std::uint64_t highest = 0;
  std::size_t limit = std::min(kFirstReads, maxRequests_);  // grows while blocks come full
  received = 0;
  for (;;) {
    while (end == UINT64_MAX && inFlight.size() < limit) {
      ask(next, readLength_);
      next += readLength_;
    }
    if (inFlight.empty()) break;
    Reply reply;
    if (!ReadReply(reply)) return LinkLost();
    auto request = inFlight.find(reply.id);
    if (request == inFlight.end()) {
      Done(reply);
      return kTransferFailed;
    }
    Range range = request->second;
    inFlight.erase(request);
    Fields fields(reply.body, reply.size);
    if (reply.type == kStatus) {
      std::uint32_t status = fields.U32();
      if (status != kStatusEof) {
        TraceStatus("read refused", fields, status);
        Done(reply);
        return kTransferFailed;
      }
      end = std::min(end, range.offset);
      Done(reply);
      continue;
    }
    std::string_view data = reply.type == kData ? fields.String() : std::string_view();
    if (reply.type != kData || fields.Bad() || data.size() > range.length ||
        (data.empty() && range.length > 0)) {
      Done(reply);
      return kTransferFailed;
    }
    if (!file.WriteAt(range.offset, data.data(), data.size())) {
      Done(reply);
      std::fprintf(stderr, "* sftp: the local file cannot be written\n");
      return kLocalWriteError;
    }
    received += data.size();
    highest = std::max<std::uint64_t>(highest, range.offset + data.size());
    Done(reply);
    if (data.size() < range.length) {
      // A short block: the rest is asked for again, unless the file ends there.
      if (range.offset + data.size() < end)
        ask(range.offset + data.size(), range.length - data.size());
    } else if (limit < maxRequests_) {
      limit = std::min(maxRequests_, limit * 2);
    }
  }
  // Data past the end the server reported, or a hole, means the file changed
  // under the transfer: what was received is not the file.
  if (received != highest || (end != UINT64_MAX && highest > end)) {
    std::fprintf(stderr, "* sftp: the blocks received do not make one file\n");
    return kTransferFailed;
  }
  return 0;
}

}  // namespace tolvane::net
