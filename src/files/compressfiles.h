// CompressFile: every regular file of one directory whose name matches a
// pattern goes into a new zip archive, each deflated with its times and
// attributes, under a comment that names the program.
#pragma once

#include <cstddef>
#include <string_view>

#include "files/interrupted.h"
#include "log/log.h"

namespace tolvane {

// The buffer of a plain streaming packer (128 KiB + 512): the benchmark's
// bare-library loop reads through it.
inline constexpr std::size_t CompressBufferSize = 131584;

// Results of CompressFiles besides the count of files packed.
enum CompressResult : int {
  CompressUnpackingFailed = -1,  // a path too long (the shell: a request text incomplete or short)
  CompressMemberNotOpened = -2,
  CompressInputNotOpened = -3,
  CompressReadShort = -4,
  CompressWriteFailed = -5,
  CompressMemberNotClosed = -6,
  CompressArchiveNotClosed = -7,
  CompressNothingMatched = -8,
  CompressArchiveNotCreated = -9,
  CompressInterrupted = FileServiceInterrupted,  // a stop asked of the process
};

// Packs the files of `sourceDirectory` (empty for the current one) whose
// names match `namePattern` into the archive `archiveName` of
// `outputDirectory`. The archive is written under a temporary name and
// takes its name only when complete, so a failure leaves no archive and
// replaces none. Returns the number of files packed or one of the codes
// above.
int CompressFiles(std::string_view sourceDirectory, std::string_view namePattern,
                  std::string_view outputDirectory, std::string_view archiveName, RunningLog& log);

}  // namespace tolvane
