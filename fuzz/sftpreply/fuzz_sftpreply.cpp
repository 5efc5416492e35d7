// Feeds arbitrary bytes to the SFTP reply reader as a server's stream of
// replies, as a hostile or broken server could send them: each reply is cut
// from the front of what is left, then read as its type says and as every
// other type, as a confused client might. Everything the reader gives must
// lie inside the bytes it was given, and a reply must never claim more
// bytes than there are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/sftpreply.h"

namespace {

using namespace tolvane::net;

bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void ReadEveryWay(std::string_view body) {
  SftpStatus status;
  if (ReadStatus(body, status) && !Inside(status.message, body)) __builtin_trap();
  std::string_view handle;
  if (ReadHandle(body, handle) && !Inside(handle, body)) __builtin_trap();
  std::string_view data;
  if (ReadData(body, data) && !Inside(data, body)) __builtin_trap();
  SftpAttributes attributes;
  if (!ReadAttributes(body, attributes) && (attributes.hasSize || attributes.hasTimes))
    __builtin_trap();
  SftpVersion version;
  (void)ReadVersion(body, version);
  SftpLimits limits;
  if (!ReadLimits(body, limits) && limits.readLength != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(bytes), size);
  for (;;) {
    SftpReply reply;
    ReplyCut cut = CutReply(stream, reply);
    if (cut != ReplyCut::Whole) {
      // What must be there before the reply can be cut is more than is.
      if (cut == ReplyCut::Partial && reply.packetSize <= stream.size()) __builtin_trap();
      break;
    }
    if (reply.packetSize < 5 || reply.packetSize > stream.size() ||
        reply.packetSize > kMaxReplyPacket + 4 || !Inside(reply.body, stream))
      __builtin_trap();
    ReadEveryWay(reply.body);
    stream.remove_prefix(reply.packetSize);
  }
  return 0;
}
