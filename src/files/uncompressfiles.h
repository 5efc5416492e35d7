// UncompressFile: every member of a zip archive becomes a file of one
// destination directory, under the final component of its name, with the
// times its NTFS time block recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// Each member is inflated and written in chunks of this size (256 KiB).
inline constexpr std::size_t UncompressBufferSize = 262144;
// The destination path and the archive path, with their separators.
inline constexpr std::size_t UncompressDirectoryCapacity = 260;

enum UncompressResult : int {
  UncompressUnpackingFailed = -11,  // request text incomplete or short, or a path too long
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
};

// The work of UncompressFiles on a gathered text (see CompressFilesText
// for `gatherResult` and `serial`). Strings: archive directory, archive
// name, destination directory. Every member is checked against its CRC-32
// and written under a temporary name that replaces its output file only
// when complete. Returns the number of files written.
int UncompressFilesText(std::string_view text, int gatherResult, std::int32_t serial,
                        RunningLog& log);

// An UncompressFile request: `message` is its first piece, taken from the
// queue. Returns the number of files written or one of the codes above.
int UncompressFiles(CMessageArea& area, CMessage& message, RunningLog& log);

}  // namespace tolvane
