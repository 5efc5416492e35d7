/*
 * Converts a file's times and attributes to a zip member's fields, and recovers the three times
 * from a member's extra field. MakeNtfsTimeBlock and FindNtfsTimes rely on the same byte layout,
 * so their offsets must change together. Both go through the byte helpers, which work the same on
 * any host byte order.
 */
#include "files/ziptimes.h"

namespace tolvane {

namespace {

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

ZipTimes FileTimesToZipTimes(const FindData& data) {
  ZipTimes zip;
  zip.times = data.times;
  zip.dosDateTime = FileTimeToDosDateTime(data.times.lastWrite);
  // Mode 0x81A4 with attributes 0x20 gives 0x81A40020.
  zip.externalAttributes =
      (static_cast<std::uint32_t>(data.mode & 0xFFFF) << 16) | (data.attributes & 0xFF);
  return zip;
}

std::array<std::uint8_t, NtfsTimeBlockSize> MakeNtfsTimeBlock(const FileTimes& times) {
  std::array<std::uint8_t, NtfsTimeBlockSize> block{};
  Put16(&block[0], NtfsExtraTag);
  // Counts what follows this four-byte header: 4 reserved, 4 of attribute header, 24 of times.
  Put16(&block[2], 32);
  // bytes 4 to 7: reserved, 0
  Put16(&block[8], NtfsTimeAttributeTag);
  Put16(&block[10], 24);
  Put64(&block[12], times.lastWrite);
  Put64(&block[20], times.lastAccess);
  Put64(&block[28], times.creation);
  return block;
}

bool FindNtfsTimes(const std::uint8_t* extra, std::size_t size, FileTimes& times) {
  std::size_t at = 0;
  // `at` never passes `size`, because each length is checked before it is added; otherwise the
  // unsigned subtraction would wrap.
  while (size - at >= 4) {
    std::uint16_t tag = Get16(extra + at);
    std::size_t length = Get16(extra + at + 2);
    if (length > size - at - 4) return false;
    if (tag == NtfsExtraTag && length >= 4) {
      const std::uint8_t* data = extra + at + 4;
      std::size_t inner = 4;  // past the reserved word
      while (length - inner >= 4) {
        std::uint16_t attributeTag = Get16(data + inner);
        std::size_t attributeSize = Get16(data + inner + 2);
        if (attributeSize > length - inner - 4) return false;
        if (attributeTag == NtfsTimeAttributeTag && attributeSize == 24) {
          times.lastWrite = Get64(data + inner + 4);
          times.lastAccess = Get64(data + inner + 12);
          times.creation = Get64(data + inner + 20);
          return true;
        }
        inner += 4 + attributeSize;
      }
    }
    // An NTFS block without a matching time attribute also ends here, so a later block can still
    // supply the times.
    at += 4 + length;
  }
  // One to three leftover bytes are ignored, and `times` is unchanged.
  return false;
}

}  // namespace tolvane
