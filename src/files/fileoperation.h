// MoveFile, CopyFile and DeleteFile: one walk over the names of a
// directory that match a pattern, moving, copying or deleting each file.
#pragma once

#include <string>
#include <string_view>

#include "files/interrupted.h"
#include "log/log.h"

namespace tolvane {

enum FileOperationResult : int {
  FileOperationUnpackingFailed = -1,  // a path too long, or an unknown kind (the shell: a
                                      // request text incomplete or short)
  FileOperationNotADirectoryName = -14,
  FileOperationDirectoryMissing = -15,
  FileOperationNotDirectory = -16,
  FileOperationReadOnly = -17,
  FileOperationSystemDirectory = -18,
  FileOperationInterrupted = FileServiceInterrupted,  // a stop asked of the process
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

// Moves ('M'), copies ('C') or deletes ('D') the entries of
// `sourceDirectory` whose names match `namePattern`; moves and copies go
// into `destinationDirectory` (not used by a delete). "." and ".." are
// never touched; copy passes over everything but regular files, delete
// passes over directories. Returns the number of files moved, copied or
// deleted, or one of the codes above; each file that fails is logged with
// the system's error number, and the walk goes on.
int FileOperation(char kind, std::string_view sourceDirectory, std::string_view namePattern,
                  std::string_view destinationDirectory, RunningLog& log);

}  // namespace tolvane
