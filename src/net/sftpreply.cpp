/*
 * Cuts one SFTP reply at a time from the front of the received bytes and decodes its body.
 * CutReply gives the type, id and body; the caller then picks the Read function for that type.
 * Strings and bodies are views into the caller's buffer, so they hold only while those bytes stay
 * in place.
 */
#include "net/sftpreply.h"

namespace tolvane::net {
namespace {

constexpr std::uint32_t kAttrSize = 0x01;
constexpr std::uint32_t kAttrOwners = 0x02;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kAttrTimes = 0x08;
constexpr std::uint32_t kAttrExtended = 0x80000000;
constexpr std::string_view kLimitsExtension = "limits@openssh.com";

// Reads fields from a reply body; any read past its end marks it bad and
// gives nothing.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  std::uint32_t U32() {
    // `at_` never passes the end, so the subtraction cannot wrap. Once `bad_` is set later reads
    // fail too, which lets callers read several fields and check once.
    if (bad_ || data_.size() - at_ < 4) return Fail();
    std::uint32_t value = 0;
    // The highest byte comes first: 00 00 01 02 gives 258. The cast keeps bytes above 127 from
    // being sign-extended.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data_[at_ + i]);
    at_ += 4;
    return value;
  }
  std::uint64_t U64() {
    // The high half is read in a statement of its own because C++ does not fix the order of two
    // calls within one `|` expression.
    std::uint64_t high = U32();
    return (high << 32) | U32();
  }
  std::string_view String() {
    std::uint32_t length = U32();
    // The length is compared with what is left, not added to `at_`, so a huge length cannot
    // overflow.
    if (bad_ || data_.size() - at_ < length) return Fail(), std::string_view();
    std::string_view text = data_.substr(at_, length);
    at_ += length;
    return text;
  }
  bool AtEnd() const { return at_ >= data_.size(); }
  bool Bad() const { return bad_; }

 private:
  std::uint32_t Fail() {
    bad_ = true;
    return 0;
  }
  std::string_view data_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

}  // namespace

ReplyCut CutReply(std::string_view received, SftpReply& reply) {
  // `packetSize` is the number of bytes needed so far: 4 until the length is known, then the whole
  // packet. A length of 9 gives 13, and with 10 bytes received the result is Partial.
  reply.packetSize = 4;
  if (received.size() < 4) return ReplyCut::Partial;
  std::uint32_t length = Fields(received.substr(0, 4)).U32();
  // A type, and an id for every type but VERSION.
  if (length < 1 || length > kMaxReplyPacket) return ReplyCut::Broken;
  reply.packetSize = 4 + static_cast<std::size_t>(length);
  if (received.size() - 4 < length) return ReplyCut::Partial;
  std::string_view packet = received.substr(4, length);
  reply.type = static_cast<std::uint8_t>(packet[0]);
  if (reply.type == kSftpVersion) {
    reply.id = 0;
    reply.body = packet.substr(1);
    return ReplyCut::Whole;
  }
  if (length < 1 + 4) return ReplyCut::Broken;
  reply.id = Fields(packet.substr(1, 4)).U32();
  reply.body = packet.substr(5);
  return ReplyCut::Whole;
}

bool ReadStatus(std::string_view body, SftpStatus& status) {
  Fields fields(body);
  status.code = fields.U32();
  status.message = {};
  if (fields.Bad()) return false;
  // The message is optional: when it is absent or cut short it stays empty, and the code still
  // counts.
  if (!fields.AtEnd()) {
    std::string_view message = fields.String();
    if (!fields.Bad()) status.message = message;
  }
  return true;
}

bool ReadHandle(std::string_view body, std::string_view& handle) {
  Fields fields(body);
  handle = fields.String();
  return !fields.Bad();
}

bool ReadData(std::string_view body, std::string_view& data) {
  Fields fields(body);
  data = fields.String();
  return !fields.Bad();
}

bool ReadAttributes(std::string_view body, SftpAttributes& attributes) {
  Fields fields(body);
  attributes = {};
  std::uint32_t flags = fields.U32();
  if ((flags & kAttrSize) != 0) {
    attributes.size = fields.U64();
    attributes.hasSize = true;
  }
  // The owner and group are two 32-bit fields, skipped in one read to reach the fields after them.
  if ((flags & kAttrOwners) != 0) fields.U64();
  if ((flags & kAttrPermissions) != 0) fields.U32();
  if ((flags & kAttrTimes) != 0) {
    fields.U32();  // the last access
    attributes.modified = fields.U32();
    attributes.hasTimes = true;
  }
  if ((flags & kAttrExtended) != 0) {
    // Each pair is at least 8 bytes, so a count the body cannot hold ends
    // the loop at the first missing field.
    for (std::uint32_t count = fields.U32(); count > 0 && !fields.Bad(); --count) {
      fields.String();
      fields.String();
    }
  }
  // A body that ends early gives no attributes at all, not the ones read before the break.
  if (fields.Bad()) attributes = {};
  return !fields.Bad();
}

bool ReadVersion(std::string_view body, SftpVersion& version) {
  Fields fields(body);
  version = {};
  version.version = fields.U32();
  while (!fields.Bad() && !fields.AtEnd()) {
    std::string_view name = fields.String();
    // The value is unused but must be read to reach the next name.
    fields.String();
    if (!fields.Bad() && name == kLimitsExtension) version.limits = true;
  }
  return !fields.Bad();
}

bool ReadLimits(std::string_view body, SftpLimits& limits) {
  Fields fields(body);
  limits.packetLength = fields.U64();
  limits.readLength = fields.U64();
  limits.writeLength = fields.U64();
  limits.openHandles = fields.U64();
  if (fields.Bad()) limits = {};
  return !fields.Bad();
}

}  // namespace tolvane::net
