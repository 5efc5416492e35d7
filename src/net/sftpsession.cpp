/*
 * Speaks the client side of SFTP version 3 over an SshChannel: requests are built as byte strings
 * and queued, replies are cut from the front of the channel's receive buffer, and outcomes become
 * libcurl result codes. Start has to succeed first, since it agrees on the version and sets the
 * block sizes and the request limit that the transfers use. Opening, attributes, exact reads and
 * closing go through Exchange, one request and one reply at a time. Upload and Download keep many
 * requests in flight and match replies by id. A reply's body points into the channel's buffer, so
 * it is used or copied before Done releases it.
 */
#include "net/sftpsession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "net/downloadfile.h"
#include "net/pacer.h"
#include "net/sshchannel.h"
#include "net/transfersize.h"
#include "platform/regularfile.h"

namespace tolvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// Packet types and flags of the protocol's version 3 that the client sends.
enum : std::uint8_t {
  kInit = 1,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFstat = 8,
  kExtended = 200,
};
constexpr std::uint32_t kOpenRead = 0x01;
constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenTruncate = 0x10;
// Tells the server that a permissions field follows in the attributes of an OPEN.
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kNewFileMode = 0644;

constexpr std::uint32_t kProtocolVersion = 3;
constexpr const char* kLimitsExtension = "limits@openssh.com";
// What OpenSSH's sftp uses at most: 64 requests in flight, blocks of up to
// the protocol's 256 KiB message less room for the header.
constexpr std::size_t kMaxRequests = 64;
constexpr std::size_t kMaxBlock = 256 * 1024 - 1024;
// Download starts with this many reads in flight and doubles the number as full blocks arrive, so
// a short file of unknown size draws few reads past its end.
constexpr std::size_t kFirstReads = 8;
// The upload keeps this much queued for the SSH client (beside what its
// socket holds), and queues more when it falls below the half.
constexpr std::size_t kUploadQueue = 2 * 1024 * 1024;
// How often a transfer's checkpoint runs.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

constexpr int kRemoteFileMissing = 78;  // CURLE_REMOTE_FILE_NOT_FOUND
constexpr int kTransferFailed = 79;     // CURLE_SSH
constexpr int kLocalWriteError = 23;    // CURLE_WRITE_ERROR
// The same number as kStopped: a caller cannot tell a local read error from a stop by the code
// alone.
constexpr int kLocalReadError = 42;     // CURLE_ABORTED_BY_CALLBACK

// The protocol's integers go most significant byte first: 261 (0x105) becomes 00 00 01 05.
void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t value) {
  PutU32(out, static_cast<std::uint32_t>(value >> 32));
  PutU32(out, static_cast<std::uint32_t>(value));
}
// A string is its byte count followed by the bytes, with no terminator, so handles holding zero
// bytes pass unchanged.
void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// A server status as libcurl maps it for the transfer's open step.
int StatusResult(std::uint32_t status) {
  switch (status) {
    case kSftpOk:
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
    // An end of file (1) lands here too: outside Download, which looks for that status itself, it
    // is a failure.
    default:
      return kTransferFailed;
  }
}

// The message is a view into the packet with no terminating zero, hence the explicit length in the
// format.
void TraceStatus(const char* step, const SftpStatus& status) {
  std::fprintf(stderr, "* sftp: %s: status %u %.*s\n", step, status.code,
               static_cast<int>(status.message.size()), status.message.data());
}

// The next checkpoint after one that ran at `now`, or the first.
Clock::time_point NextCheckpoint(Clock::time_point now) {
  return now + kCheckpointEvery;
}

// The length of the next block the pace lets go now (at most `largest`),
// counted as gone; 0 when it is held back, and then until when in `paceAt`.
std::size_t PacedBlock(Pacer* pacer, std::size_t largest, Clock::time_point& paceAt) {
  // Without a pacer `paceAt` stays as the caller set it; both transfers set it to the maximum,
  // which they read as "not held back".
  if (pacer == nullptr) return largest;
  const Clock::time_point now = Clock::now();
  if (Clock::time_point at = pacer->NextAt(now); at > now) {
    paceAt = at;
    return 0;
  }
  const std::size_t length = pacer->BlockSize(largest, now);
  // The whole length is charged before any data moves, so an upload's last block counts in full
  // even when the file fills only part of it.
  pacer->Sent(length, now);
  return length;
}

}  // namespace

// Only queues the packet; it goes out when a later wait pumps the channel. The length field counts
// the type, the id and the fields but not itself: a CLOSE with a 4-byte handle has 8 bytes of
// fields, so the field says 13 and the packet takes 17 bytes.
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

// Leaves the reply in the channel's buffer. Until Done is called, another call returns the same
// reply again.
SftpSession::Got SftpSession::ReadReply(SftpReply& reply, Clock::time_point until) {
  for (;;) {
    std::string_view received(channel_.ReceivedData(), channel_.Received());
    switch (CutReply(received, reply)) {
      case ReplyCut::Whole:
        return Got::Reply;
      case ReplyCut::Broken:
        std::fprintf(stderr, "* sftp: a reply that breaks the protocol\n");
        broken_ = true;
        return Got::Lost;
      case ReplyCut::Partial:
        break;
    }
    // For a partial reply `packetSize` is the number of bytes needed: first 4 for the length
    // field, then the whole packet. The 0 means that a draining send queue never ends this wait.
    if (!channel_.WaitFor(reply.packetSize, 0, until)) return Got::Lost;
    // WaitFor also returns true when the time is up, so the byte count decides. With the default
    // `until` that cannot happen, and Exchange never sees NotYet.
    if (channel_.Received() < reply.packetSize) return Got::NotYet;
  }
}

// Consuming only moves the start of the buffer; the bytes stay until the next receive, which may
// move or overwrite them. Views into the reply must not be kept across another wait.
void SftpSession::Done(const SftpReply& reply) {
  channel_.Consume(reply.packetSize);
}

int SftpSession::LinkLost() const {
  // Comes before the channel's state, because the channel may still be open when the reply itself
  // was malformed.
  if (broken_) return kTransferFailed;
  switch (channel_.End()) {
    case ChannelEnd::Stalled:
      return kTimedOut;
    case ChannelEnd::Stopped:
      return kStopped;
    default:
      // A stall or a stop keeps its own code even during the set-up; only a plain end of the link
      // depends on whether VERSION had arrived.
      return started_ ? kTransferFailed : kSessionNotStarted;
  }
}

int SftpSession::Start() {
  std::string packet;
  // INIT carries no id, so it cannot go through Request: its length is 1 for the type plus 4 for
  // the version.
  PutU32(packet, 5);
  packet += static_cast<char>(kInit);
  PutU32(packet, kProtocolVersion);
  channel_.Queue(packet.data(), packet.size());
  SftpReply reply;
  if (ReadReply(reply) != Got::Reply) return LinkLost();
  if (reply.type != kSftpVersion) return kTransferFailed;
  // Set as soon as VERSION is there, so that a link lost from here on counts as a failed transfer,
  // not as a session that never began.
  started_ = true;
  // The login is over once the server speaks SFTP: this closes the helper's socket, removes its
  // folder and wipes the password.
  channel_.StopAnsweringPasswords();
  SftpVersion version;
  bool read = ReadVersion(reply.body, version);
  Done(reply);
  if (!read) return kTransferFailed;
  std::fprintf(stderr, "* sftp: protocol version %u\n", version.version);
  // A higher version than 3 passes; only a lower one is refused.
  if (version.version < kProtocolVersion) return kTransferFailed;
  if (!version.limits) return 0;

  std::string request;
  PutString(request, kLimitsExtension);
  channel_.SetStep("the request of the server's limits");
  std::uint32_t id = Request(kExtended, request);
  std::string body;
  if (int result = Exchange(id, kSftpExtendedReply, &body); result != 0) {
    // A server that does not tell its limits keeps the defaults; a link
    // that failed meanwhile fails the transfer.
    return channel_.End() == ChannelEnd::Open && !broken_ ? 0 : result;
  }
  SftpLimits limits;
  // Limits that cannot be read leave the defaults in place and do not fail the start.
  if (ReadLimits(body, limits)) {
    // A limit of 0 keeps the default of 32 KiB. Others replace it, up or down, but not beyond
    // kMaxBlock: 1 MiB becomes 261120 bytes.
    if (limits.readLength > 0)
      readLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(limits.readLength, kMaxBlock));
    if (limits.writeLength > 0)
      writeLength_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(limits.writeLength, kMaxBlock));
    // The server's count of open handles also bounds the requests in flight: 10 gives 10, 1000
    // gives 64.
    if (limits.openHandles > 0)
      maxRequests_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(limits.openHandles, kMaxRequests));
  }
  std::fprintf(stderr, "* sftp: blocks of %zu bytes read, %zu written, %zu in flight\n",
               readLength_, writeLength_, maxRequests_);
  return 0;
}

// Takes the next reply as the answer, so no other request may be in flight; a reply with another
// id is consumed and fails the call. The body is copied out because Done releases the packet.
int SftpSession::Exchange(std::uint32_t id, std::uint8_t expected, std::string* body) {
  SftpReply reply;
  if (ReadReply(reply) != Got::Reply) return LinkLost();
  if (reply.id != id) {
    Done(reply);
    return kTransferFailed;
  }
  int result = 0;
  if (reply.type == kSftpStatus) {
    SftpStatus status;
    if (!ReadStatus(reply.body, status)) {
      result = kTransferFailed;
    } else if (status.code != kSftpOk) {
      TraceStatus("refused", status);
      result = StatusResult(status.code);
    } else if (expected != kSftpStatus) {
      result = kTransferFailed;  // a plain OK where a handle or data was due
    }
  } else if (reply.type == expected) {
    if (body != nullptr) body->assign(reply.body);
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
  // The attribute flags are part of every OPEN; 0 says that no attribute fields follow.
  PutU32(fields, withMode ? kAttrPermissions : 0);
  if (withMode) PutU32(fields, kNewFileMode);
  channel_.SetStep("OPEN");
  std::uint32_t id = Request(kOpen, fields);
  std::string body;
  int result = Exchange(id, kSftpHandle, &body);
  if (result != 0) return result;
  std::string_view opened;
  if (!ReadHandle(body, opened)) return kTransferFailed;
  // `opened` points into the local `body`, so the handle must be copied before returning.
  handle = std::string(opened);
  return 0;
}

int SftpSession::OpenForReading(const std::string& path, std::string& handle) {
  return Open(path, kOpenRead, false, handle);
}

int SftpSession::OpenForWriting(const std::string& path, std::string& handle) {
  return Open(path, kOpenWrite | kOpenCreate | kOpenTruncate, true, handle);
}

int SftpSession::OpenForResuming(const std::string& path, std::string& handle) {
  // Without the truncate flag the bytes of an earlier attempt stay, and the read flag lets
  // ReadExactly work on the same handle.
  return Open(path, kOpenRead | kOpenWrite | kOpenCreate, true, handle);
}

int SftpSession::Attributes(const std::string& handle, SftpAttributes& attributes) {
  std::string fields;
  PutString(fields, handle);
  std::string body;
  channel_.SetStep("FSTAT");
  int result = Exchange(Request(kFstat, fields), kSftpAttrs, &body);
  if (result != 0) return result;
  if (!ReadAttributes(body, attributes)) return kTransferFailed;
  return 0;
}

int SftpSession::FileSize(const std::string& handle, std::int64_t& size) {
  SftpAttributes attributes;
  int result = Attributes(handle, attributes);
  if (result != 0) return result;
  size = kSizeUnknown;
  if (!attributes.hasSize) return 0;
  // A larger value would turn negative in the cast, and Download takes a negative size as "not
  // stated".
  if (attributes.size > static_cast<std::uint64_t>(INT64_MAX)) return kTransferFailed;
  size = static_cast<std::int64_t>(attributes.size);
  return 0;
}

// Asks for one block at a time and continues where the last one ended. With blocks of 32768, a
// size of 100000 takes three full reads and one of 1696 when none comes short. A size of 0 sends
// nothing.
int SftpSession::ReadExactly(const std::string& handle, std::uint64_t offset, std::size_t size,
                             std::string& data) {
  data.clear();
  while (data.size() < size) {
    std::string fields;
    PutString(fields, handle);
    PutU64(fields, offset + data.size());
    PutU32(fields, static_cast<std::uint32_t>(std::min(size - data.size(), readLength_)));
    channel_.SetStep("READ", static_cast<std::int64_t>(offset + data.size()));
    std::string body;
    int result = Exchange(Request(kRead, fields), kSftpData, &body);
    if (result != 0) return result;
    std::string_view block;
    // An empty block would repeat the same request forever, and a longer one than was asked for
    // would put more than `size` bytes into `data`.
    if (!ReadData(body, block) || block.empty() || block.size() > size - data.size())
      return kTransferFailed;
    data.append(block);
  }
  return 0;
}

int SftpSession::Close(const std::string& handle) {
  std::string fields;
  PutString(fields, handle);
  channel_.SetStep("CLOSE");
  return Exchange(Request(kClose, fields), kSftpStatus, nullptr);
}

int SftpSession::Upload(const std::string& handle, int fd, std::uint64_t offset,
                        std::uint64_t& acknowledged, const TransferHooks& hooks) {
  // One WRITE: length, type, id, handle, offset, data length, data.
  const std::size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
  struct Block {
    std::uint64_t offset;
    std::size_t size;
  };
  // By id: the lowest id is the lowest offset, since blocks go in order.
  std::map<std::uint32_t, Block> inFlight;
  std::uint64_t next = offset;
  bool localEnd = false;
  // Everything before this offset is acknowledged. With blocks at 0, 32768 and 65536 in flight, an
  // answer to the second leaves it at 0; the answer to the first then moves it to 65536.
  auto held = [&] { return inFlight.empty() ? next : inFlight.begin()->second.offset; };
  acknowledged = offset;
  Clock::time_point checkpointAt = NextCheckpoint(Clock::now());
  for (;;) {
    // Blocks are queued while the server may take them and the pace allows.
    Clock::time_point paceAt = Clock::time_point::max();
    while (!localEnd && inFlight.size() < maxRequests_ && channel_.Queued() < kUploadQueue) {
      const std::size_t length = PacedBlock(hooks.pacer, writeLength_, paceAt);
      if (length == 0) break;
      // The file is read straight into the send queue, behind room for the header, which is filled
      // in once the block's real size is known. Nothing else may be queued before Commit, and
      // Commit(0) leaves the reserved room unused.
      char* packet = channel_.Reserve(header + length);
      std::size_t filled = 0;
      if (!ReadAt(fd, packet + header, length, next, filled)) {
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
      // The length field does not count its own 4 bytes: with a 4-byte handle the header is 29
      // bytes, and a block of 32768 gives 32793.
      PutU32(start, static_cast<std::uint32_t>(header - 4 + filled));
      start += static_cast<char>(kWrite);
      PutU32(start, id);
      PutString(start, handle);
      PutU64(start, next);
      PutU32(start, static_cast<std::uint32_t>(filled));
      std::copy(start.begin(), start.end(), packet);
      channel_.Commit(header + filled);
      inFlight.emplace(id, Block{next, filled});
      next += filled;
      if (filled < length) localEnd = true;
    }
    // The end of the local file is not enough: the loop goes on until each WRITE is answered. An
    // empty rest sends no WRITE at all.
    if (inFlight.empty() && localEnd) break;
    channel_.SetStep("WRITE", static_cast<std::int64_t>(held()));
    const Clock::time_point until = std::min(checkpointAt, paceAt);
    if (inFlight.empty()) {
      // Only the pace holds the next block back: nothing is due from the
      // server meanwhile.
      if (!channel_.Rest(until)) return LinkLost();
    } else {
      // A drained queue may end the wait only if another block could then be queued. With the
      // request limit reached or the pace holding back, WaitFor would otherwise return at once and
      // the loop would spin.
      const bool more =
          !localEnd && inFlight.size() < maxRequests_ && paceAt == Clock::time_point::max();
      if (!channel_.WaitFor(4, more ? kUploadQueue / 2 : 0, until)) return LinkLost();
    }
    if (Clock::now() >= checkpointAt) {
      if (hooks.checkpoint) hooks.checkpoint(held());
      checkpointAt = NextCheckpoint(Clock::now());
    }
    // The wait may have ended for the queue, the pace or the checkpoint; without even a length
    // field there is no reply to cut, so the loop goes back to queueing.
    if (channel_.Received() < 4) continue;
    SftpReply reply;
    Got got = ReadReply(reply, until);
    if (got == Got::NotYet) continue;
    if (got == Got::Lost) return LinkLost();
    auto request = inFlight.find(reply.id);
    SftpStatus status;
    // ReadStatus comes last, so `status` is filled only when the reply is a STATUS for a block in
    // flight.
    if (reply.type != kSftpStatus || request == inFlight.end() || !ReadStatus(reply.body, status)) {
      Done(reply);
      return kTransferFailed;
    }
    if (status.code != kSftpOk) {
      TraceStatus("write refused", status);
      Done(reply);
      return kTransferFailed;
    }
    Done(reply);
    inFlight.erase(request);
    // With nothing left in flight this is `next`, the end of all that was sent so far.
    acknowledged = held();
    if (hooks.progress) hooks.progress(acknowledged);
  }
  acknowledged = next;
  if (hooks.checkpoint) hooks.checkpoint(acknowledged);
  return 0;
}

int SftpSession::Download(const std::string& handle, DownloadFile& file, std::uint64_t offset,
                          std::int64_t statedSize, std::uint64_t& received,
                          const TransferHooks& hooks, SizeFault& fault) {
  struct Range {
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::map<std::uint32_t, Range> inFlight;
  auto ask = [&](std::uint64_t at, std::size_t length) {
    std::string fields;
    PutString(fields, handle);
    PutU64(fields, at);
    PutU32(fields, static_cast<std::uint32_t>(length));
    inFlight.emplace(Request(kRead, fields), Range{at, static_cast<std::uint32_t>(length)});
  };
  const bool stated = statedSize >= 0;
  // The maximum stands for "not stated", so that the comparisons with it below never report a
  // fault.
  const std::uint64_t statedEnd = stated ? static_cast<std::uint64_t>(statedSize) : UINT64_MAX;
  std::uint64_t next = offset;
  std::uint64_t end = UINT64_MAX;  // where the server said the file ends
  bool askedPastEnd = false;       // the read that must find the stated end
  std::uint64_t highest = offset;
  std::size_t limit = std::min(kFirstReads, maxRequests_);  // grows while blocks come full
  received = 0;
  fault = SizeFault::None;
  Clock::time_point checkpointAt = NextCheckpoint(Clock::now());
  for (;;) {
    Clock::time_point paceAt = Clock::time_point::max();
    while (end == UINT64_MAX && inFlight.size() < limit && !askedPastEnd) {
      // With a stated size, the reads stop there, and one more read asks
      // past it: a file that goes on is found out at once.
      if (stated && next >= statedEnd) {
        askedPastEnd = true;
        // For a stated size of 100000 and blocks of 32768, the reads start at 0, 32768, 65536 and
        // 98304 (1696 bytes), and this one at 100000. An end-of-file status is the good answer;
        // any data is LongerThanStated.
        ask(statedEnd, readLength_);
        break;
      }
      std::size_t length = readLength_;
      if (stated)
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, statedEnd - next));
      length = PacedBlock(hooks.pacer, length, paceAt);
      if (length == 0) break;
      ask(next, length);
      next += length;
    }
    // With nothing in flight and no pace holding a block back, the loop above had nothing more to
    // ask for: the file is done.
    if (inFlight.empty() && paceAt == Clock::time_point::max()) break;
    const std::int64_t waitingAt = inFlight.empty()
                                       ? static_cast<std::int64_t>(next)
                                       : static_cast<std::int64_t>(inFlight.begin()->second.offset);
    channel_.SetStep("READ", waitingAt);
    const Clock::time_point until = std::min(checkpointAt, paceAt);
    SftpReply reply;
    Got got = Got::NotYet;
    if (inFlight.empty()) {
      // Time spent waiting for the pace does not count towards the channel's stall limit, since no
      // reply is due.
      if (!channel_.Rest(until)) return LinkLost();
    } else {
      got = ReadReply(reply, until);
      if (got == Got::Lost) return LinkLost();
    }
    if (Clock::now() >= checkpointAt) {
      // Replies may come out of order, so the file's gapless length is reported, not the sum of
      // the bytes received.
      if (hooks.checkpoint) hooks.checkpoint(file.Contiguous());
      checkpointAt = NextCheckpoint(Clock::now());
    }
    if (got != Got::Reply) continue;
    auto request = inFlight.find(reply.id);
    if (request == inFlight.end()) {
      Done(reply);
      return kTransferFailed;
    }
    Range range = request->second;
    // Removed before a possible new request: the rest of a short block is asked for under a new
    // id.
    inFlight.erase(request);
    if (reply.type == kSftpStatus) {
      SftpStatus status;
      bool read = ReadStatus(reply.body, status);
      Done(reply);
      if (!read) return kTransferFailed;
      if (status.code != kSftpEof) {
        TraceStatus("read refused", status);
        return kTransferFailed;
      }
      // Several reads past the end may each report it, and the lowest offset counts. For a file of
      // 70000 bytes, the read at 98304 sets 98304 first; the block at 65536 brings 4464 bytes, and
      // the new read at 70000 then lowers the end to 70000.
      end = std::min(end, range.offset);
      continue;
    }
    std::string_view data;
    // A block longer than its range would overlap the next one, and an empty one would be asked
    // for again without end.
    if (reply.type != kSftpData || !ReadData(reply.body, data) || data.size() > range.length ||
        (data.empty() && range.length > 0)) {
      Done(reply);
      return kTransferFailed;
    }
    if (range.offset + data.size() > statedEnd) {
      // More than the server said the file holds: an endless or a growing
      // source. Nothing of it is written.
      Done(reply);
      fault = SizeFault::LongerThanStated;
      return kTransferSizeMismatch;
    }
    if (!file.WriteAt(range.offset, data.data(), data.size())) {
      Done(reply);
      std::fprintf(stderr, "* sftp: the local file cannot be written\n");
      return kLocalWriteError;
    }
    received += data.size();
    highest = std::max<std::uint64_t>(highest, range.offset + data.size());
    // `data` points into the packet, so it is released only after the write.
    Done(reply);
    if (hooks.progress) hooks.progress(file.Contiguous());
    if (data.size() < range.length) {
      // A short block: the rest is asked for again, unless the file ends there.
      if (range.offset + data.size() < end)
        ask(range.offset + data.size(), range.length - data.size());
    } else if (limit < maxRequests_) {
      // Grows 8, 16, 32, 64, or up to a lower limit of the server.
      limit = std::min(maxRequests_, limit * 2);
    }
  }
  if (hooks.checkpoint) hooks.checkpoint(file.Contiguous());
  // Data past the end the server reported, or a hole, means the file changed
  // under the transfer: what was received is not the file.
  if (offset + received != highest || (end != UINT64_MAX && highest > end)) {
    // The ranges do not overlap, so the sum matches only without a hole: from offset 1000 with 500
    // bytes received, the highest byte position must be 1500.
    std::fprintf(stderr, "* sftp: the blocks received do not make one file\n");
    return kTransferFailed;
  }
  if (stated && highest < statedEnd) {
    // The end came early but cleanly: 70000 gapless bytes of a stated 100000 get here, while a
    // hole was already refused above.
    fault = SizeFault::ShorterThanStated;
    return kTransferSizeMismatch;
  }
  return 0;
}

}  // namespace tolvane::net
