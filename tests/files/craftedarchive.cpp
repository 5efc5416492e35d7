/*
 * Builds zip archives in memory whose headers may contradict their data. Both entry points reduce
 * a member to its archived bytes plus the size and CRC-32 to declare, and one assembler writes
 * them out, so declared values never influence compression. The central directory grows in a
 * second string beside the local entries and is appended, with its end record, once their offsets
 * are settled.
 */
#include "craftedarchive.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace tolvane::test {

namespace {

// Writes the lowest byte first, as zip fields need: Put(out, 0x5A21, 2) appends 0x21, then 0x5A.
// Bits above the asked width are dropped silently.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Negative window bits make zlib leave out its own header and trailer, since a zip member holds a
// bare deflate stream.
std::string RawDeflate(const std::string& content, std::size_t fullFlushEvery) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2");
  // Each flush adds its empty stored block (5 bytes) besides the bound.
  const std::size_t flushes = fullFlushEvery == 0 ? 0 : content.size() / fullFlushEvery + 1;
  // The buffer must hold the whole stream, because the loop gives deflate one call per step and
  // never refills the output.
  std::string out(deflateBound(&stream, content.size()) + 16 * flushes, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const std::size_t step = fullFlushEvery == 0 ? content.size() : fullFlushEvery;
  int status = Z_OK;
  std::size_t at = 0;
  // The body runs at least once, so empty content still gets its Z_FINISH. Ten bytes with a step
  // of 4 go in as 4, 4 and 2: two full flushes, then the finish.
  do {
    const std::size_t size = std::min(step, content.size() - at);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + at));
    stream.avail_in = static_cast<uInt>(size);
    at += size;
    status = deflate(&stream, at == content.size() ? Z_FINISH : Z_FULL_FLUSH);
  } while (status == Z_OK && at < content.size());
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A member as it stands in the archive: its data and what its headers say.
struct StandingMember {
  // Only a reference, so the CraftedMember must outlive the assembling.
  const CraftedMember& member;
  std::string data;
  std::uint64_t size;
  std::uint32_t crc;
};

std::string Assemble(const std::vector<StandingMember>& standing) {
  constexpr std::uint64_t escaped = 0xFFFFFFFFu;
  std::string archive;
  std::string central;
  for (const StandingMember& entry : standing) {
    const CraftedMember& member = entry.member;
    const std::string& data = entry.data;
    const std::uint64_t size = entry.size;
    const std::uint32_t crc = entry.crc;
    std::string extra;
    if (member.zip64) {
      Put(extra, 0x0001, 2);
      Put(extra, 16, 2);
      Put(extra, size, 8);
      Put(extra, data.size(), 8);
    }
    // Taken before the local header is appended, because the central entry must point at that
    // header's first byte.
    const std::uint64_t offset = archive.size();
    // Both headers carry these fields in the same order, so sharing the code keeps them in
    // agreement.
    auto common = [&](std::string& out) {
      Put(out, member.zip64 ? 45 : 20, 2);  // version needed
      Put(out, 0, 2);                       // flags
      Put(out, member.deflated ? 8 : 0, 2);
      Put(out, 0x0000, 2);  // time
      Put(out, 0x5A21, 2);  // date: 2025-01-01
      Put(out, crc, 4);
      Put(out, member.zip64 ? escaped : data.size(), 4);
      Put(out, member.zip64 ? escaped : size, 4);
      Put(out, member.name.size(), 2);
      Put(out, extra.size(), 2);
    };
    Put(archive, 0x04034b50, 4);
    common(archive);
    archive += member.name + extra + data;

    Put(central, 0x02014b50, 4);
    Put(central, (3 << 8) | 45, 2);  // made by Unix
    common(central);
    Put(central, 0, 2);  // comment length
    Put(central, 0, 2);  // disk
    Put(central, 0, 2);  // internal attributes
    // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--.
    Put(central, 0100644u << 16, 4);
    Put(central, offset, 4);
    central += member.name + extra;
  }
  const std::uint64_t centralOffset = archive.size();
  archive += central;
  Put(archive, 0x06054b50, 4);
  Put(archive, 0, 2);
  Put(archive, 0, 2);
  Put(archive, standing.size(), 2);
  Put(archive, standing.size(), 2);
  Put(archive, central.size(), 4);
  Put(archive, centralOffset, 4);
  Put(archive, 0, 2);
  return archive;
}

}  // namespace

std::string CraftedArchive(const std::vector<CraftedMember>& members) {
  std::vector<StandingMember> standing;
  for (const CraftedMember& member : members) {
    standing.push_back(StandingMember{
        member,
        member.deflated ? RawDeflate(member.content, member.fullFlushEvery) : member.content,
        member.declaredSize.value_or(member.content.size()),
        static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(member.content.data()),
                                         static_cast<uInt>(member.content.size())))});
  }
  return Assemble(standing);
}

std::string CraftedRawArchive(const std::string& name, const std::string& raw, std::uint64_t size,
                              std::uint32_t crc) {
  // The default `deflated = true` stays, so the headers name deflate whatever `raw` holds.
  CraftedMember member;
  member.name = name;
  return Assemble({StandingMember{member, raw, size, crc}});
}

}  // namespace tolvane::test
