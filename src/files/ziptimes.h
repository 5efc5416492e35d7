// What a zip member records of its file's times and attributes: the
// MS-DOS date and time, the external attributes, and the 36-byte NTFS time
// block that keeps the three Windows times exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/directorysearch.h"
#include "platform/filetimes.h"

namespace tolvane {

inline constexpr std::size_t NtfsTimeBlockSize = 36;
inline constexpr std::uint16_t NtfsExtraTag = 10;
inline constexpr std::uint16_t NtfsTimeAttributeTag = 1;

struct ZipTimes {
  std::uint32_t dosDateTime = 0;         // local last-write time, date in the high half
  std::uint32_t externalAttributes = 0;  // DOS bits in the low byte, Unix mode in the high half
  FileTimes times;                       // for the NTFS block
};

// The member's times and attributes from what the directory search found.
ZipTimes FileTimesToZipTimes(const FindData& data);

// Tag 10, size 32, reserved 0, attribute tag 1, size 24, then last-write,
// last-access and creation time, all little-endian.
std::array<std::uint8_t, NtfsTimeBlockSize> MakeNtfsTimeBlock(const FileTimes& times);

// Looks through a member's extra field for the NTFS block with its time
// attribute and takes the three times from it. False when there is none
// or the field is malformed; nothing is read outside `size` bytes.
bool FindNtfsTimes(const std::uint8_t* extra, std::size_t size, FileTimes& times);

}  // namespace tolvane
