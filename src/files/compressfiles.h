// CompressFile: every regular file of one directory whose name matches a
// pattern goes into a new zip archive, each deflated with its times and
// attributes, under a comment that names the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// The buffer an argument text of the file services is gathered into.
inline constexpr std::size_t FileRequestTextCapacity = 555;
// The buffer of a plain streaming packer (128 KiB + 512): the benchmark's
// bare-library loop reads through it.
inline constexpr std::size_t CompressBufferSize = 131584;

// Results of CompressFiles besides the count of files packed.
enum CompressResult : int {
  CompressUnpackingFailed = -1,  // request text incomplete or short, or a path too long
  CompressMemberNotOpened = -2,
  CompressInputNotOpened = -3,
  CompressReadShort = -4,
  CompressWriteFailed = -5,
  CompressMemberNotClosed = -6,
  CompressArchiveNotClosed = -7,
  CompressNothingMatched = -8,
  CompressArchiveNotCreated = -9,
  CompressInterrupted = -10,  // a stop was asked for; no archive was left
};

// The work of CompressFiles on a gathered text: `gatherResult` is what the
// gathering returned (non-zero: the text is incomplete), `serial` the
// request's serial for the log. Strings: source directory (empty for the
// current one), name pattern, output directory, archive name. The archive
// is written under a temporary name and takes the archive's name only when
// complete, so a failure leaves no archive and replaces none.
int CompressFilesText(std::string_view text, int gatherResult, std::int32_t serial,
                      RunningLog& log);

// A CompressFile request: `message` is its first piece, taken from the
// queue. Returns the number of files packed or one of the codes above.
int CompressFiles(CMessageArea& area, CMessage& message, RunningLog& log);

}  // namespace tolvane
