// UncompressFile: every member of a zip archive becomes a file of one
// destination directory, under the final component of its name, with the
// times its NTFS time block recorded.
#pragma once

#include <cstddef>
#include <string_view>

#include "files/interrupted.h"
#include "log/log.h"

namespace tolvane {

// Each member is inflated and written in chunks of this size (256 KiB).
inline constexpr std::size_t UncompressBufferSize = 262144;
// The destination path and the archive path, with their separators.
inline constexpr std::size_t UncompressDirectoryCapacity = 260;

enum UncompressResult : int {
  UncompressUnpackingFailed = -11,  // a path too long (the shell: a request text incomplete or
                                    // short)
  UncompressNotADirectoryName = -14,
  UncompressDestinationMissing = -15,
  UncompressDestinationNotDirectory = -16,
  UncompressDestinationReadOnly = -17,
  UncompressDestinationSystem = -18,
  UncompressWriteFailed = -19,  // also a member whose data do not match its CRC-32 or run past
                                // its declared size
  UncompressArchiveNotOpened = -20,
  UncompressOutputNotCreated = -21,  // also a member larger than the destination's free space
  UncompressNoCentralDirectory = -22,
  UncompressMemberNotOpened = -23,
  UncompressNextMemberFailed = -24,
  UncompressInterrupted = FileServiceInterrupted,  // a stop asked of the process
};

// Unpacks the archive `archiveName` of `archiveDirectory` into the
// directory `destination`. Every member is checked against its CRC-32 and
// written under a temporary name that replaces its output file only when
// complete. Returns the number of files written or one of the codes above.
int UncompressFiles(std::string_view archiveDirectory, std::string_view archiveName,
                    std::string_view destination, RunningLog& log);

}  // namespace tolvane
