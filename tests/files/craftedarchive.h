// Archives written byte by byte, so that their headers can say what their
// data do not: a member that declares 10 bytes and inflates to megabytes, or
// declares more than any disk holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

struct CraftedMember {
  std::string name;
  std::string content;  // what the data come to, deflated or stored
  bool deflated = true;
  // The size the headers declare; the content's when not given.
  std::optional<std::uint64_t> declaredSize;
  // The sizes go into a Zip64 extra field (the 32-bit fields say 0xFFFFFFFF).
  bool zip64 = false;
  // When not 0, the deflated data are flushed in full (an empty stored
  // block, and no reference back past it) after every so many bytes, as
  // packing joins its chunks.
  std::size_t fullFlushEvery = 0;
};

// A zip archive of the members: local headers, data, central directory and
// its end record. The CRC-32 is always the content's.
std::string CraftedArchive(const std::vector<CraftedMember>& members);

// An archive of one deflated member whose data stand as given (`raw`, a
// deflate stream or not) under headers that declare `size` and `crc`.
std::string CraftedRawArchive(const std::string& name, const std::string& raw, std::uint64_t size,
                              std::uint32_t crc);

}  // namespace tolvane::test
