// MoveFile, CopyFile and DeleteFile: one walk over the names of a
// directory that match a pattern, moving, copying or deleting each file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

enum FileOperationResult : int {
  FileOperationUnpackingFailed = -1,  // request text incomplete or short, or a path too long
  FileOperationNotADirectoryName = -14,
  FileOperationDirectoryMissing = -15,
  FileOperationNotDirectory = -16,
  FileOperationReadOnly = -17,
  FileOperationSystemDirectory = -18,
};

// "move", "copy" or "delete" for the kinds 'M', 'C' and 'D'; nullptr for
// any other kind.
const char* FileOperationName(char kind);

// Whether `directory` may be used: 0, or a negative code after logging
// why. `outPath` gets the directory with a trailing '/'; `writable` asks
// that it is not read-only. A directory too long for its capacity gets
// FileOperationUnpackingFailed.
int CheckDirectory(std::string_view directory, bool writable, std::string& outPath,
                   RunningLog& log);

// The work of FileOperation on a gathered text (see CompressFilesText for
// `gatherResult` and `serial`). Strings: source directory, name pattern,
// destination directory (move and copy). "." and ".." are never touched;
// copy passes over everything but regular files, delete passes over
// directories. Returns the number of files moved, copied or deleted; each
// that fails is logged with the system's error number, and the walk goes
// on.
int FileOperationText(char kind, std::string_view text, int gatherResult, std::int32_t serial,
                      RunningLog& log);

// A MoveFile ('M'), CopyFile ('C') or DeleteFile ('D') request: `message`
// is its first piece, taken from the queue. Returns the number of files
// handled or one of the codes above.
int FileOperation(char kind, CMessageArea& area, CMessage& message, RunningLog& log);

}  // namespace tolvane
