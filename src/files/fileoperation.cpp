#include "files/fileoperation.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "common/progress.h"
#include "files/fileservicelog.h"
#include "files/findmatchingfile.h"
#include "platform/directorysearch.h"
#include "platform/fileops.h"
#include "platform/filepaths.h"
#include "platform/stoprequest.h"
#include "platform/temporaryfiles.h"

namespace tolvane {

const char* FileOperationName(char kind) {
  switch (kind) {
    case 'M':
      return "move";
    case 'C':
      return "copy";
    case 'D':
      return "delete";
    default:
      return nullptr;
  }
}

int CheckDirectory(std::string_view directory, bool writable, std::string& outPath,
                   RunningLog& log) {
  const std::string name(directory);
  outPath = name;
  if (!PathAddBackslash(outPath, PathCapacity)) {
    LogPathTooLong(log, name + "/", PathCapacity);
    return FileOperationUnpackingFailed;
  }
  // The texts say "destination" for the source directory too.
  if (!PathIsDirectory(outPath)) {
    log.Log("Error: destination \"%s\" isn't a valid directory name, or directory doesn't exist",
            name.c_str());
    return FileOperationNotADirectoryName;
  }
  FindData entry;
  if (!LookUpEntry(name, entry)) {
    log.Log("Error: directory %s doesn't exist", name.c_str());
    return FileOperationDirectoryMissing;
  }
  if (!entry.IsDirectory()) {
    log.Log("Error: %s isn't a directory", name.c_str());
    return FileOperationNotDirectory;
  }
  if (writable && entry.IsReadOnly()) {
    log.Log("Error: destination directory %s is read-only", name.c_str());
    return FileOperationReadOnly;
  }
  // Its mount refuses every write alike: read-only media, or under the
  // user unit a folder that its sandbox keeps read-only. Said in words
  // once, not as error 30 for each file.
  struct statvfs mounted {};
  if (writable && statvfs(outPath.c_str(), &mounted) == 0 && (mounted.f_flag & ST_RDONLY)) {
    log.Log(
        "Error: destination directory %s is on a file system that is read-only to Tolvane "
        "(under the user unit: outside the folders its sandbox lets it write)",
        name.c_str());
    return FileOperationReadOnly;
  }
  if (entry.attributes & FileAttributeSystem) {
    log.Log("Error: destination directory %s is a system directory", name.c_str());
    return FileOperationSystemDirectory;
  }
  return 0;
}

namespace {

// Moves, copies or deletes one entry found in `directory`: 1 when it did, 0
// when the entry is passed over or its failure was logged, or a code that
// ends the walk.
int HandleEntry(char kind, const std::string& directory, const std::string& destDir,
                const FindData& found, RunningLog& log) {
  if (kind == 'C' && !found.IsRegularFile()) return 0;
  if (kind == 'D' && found.IsDirectory()) return 0;
  std::string src;
  std::string dest;
  if (!JoinPath(directory, found.name, PathCapacity, src)) {
    LogPathTooLong(log, directory + found.name, PathCapacity);
    return FileOperationUnpackingFailed;
  }
  if (kind != 'D' && !JoinPath(destDir, found.name, PathCapacity, dest)) {
    LogPathTooLong(log, destDir + found.name, PathCapacity);
    return FileOperationUnpackingFailed;
  }
  int error = 0;
  switch (kind) {
    case 'M':
      error = MoveFileReplacing(src, dest);
      break;
    case 'C':
      error = CopyFileReplacing(src, dest);
      break;
    default:
      error = DeleteFileEntry(src);
      break;
  }
  if (error == 0) return 1;
  // A copy given up for a stop leaves nothing behind; it is no failure of
  // the file's.
  if (StopRequested()) return FileOperationInterrupted;
  log.Log("Error %d trying to %s %s", error, FileOperationName(kind), src.c_str());
  return 0;
}

}  // namespace

int FileOperation(char kind, std::string_view sourceDirectory, std::string_view namePattern,
                  std::string_view destinationDirectory, RunningLog& log) {
  const char* operation = FileOperationName(kind);
  if (operation == nullptr) {
    log.Log("Error: unknown file operation %d", kind);
    return FileOperationUnpackingFailed;
  }
  const bool hasDestination = kind != 'D';

  std::string srcDir;
  std::string destDir;
  if (int failed = CheckDirectory(sourceDirectory, false, srcDir, log)) return failed;
  if (hasDestination) {
    if (int failed = CheckDirectory(destinationDirectory, true, destDir, log)) return failed;
  }
  std::string pattern;
  if (!JoinPath(srcDir, namePattern, PatternCapacity, pattern)) {
    LogPathTooLong(log, srcDir + std::string(namePattern), PatternCapacity);
    return FileOperationUnpackingFailed;
  }
  if (hasDestination) {
    log.Log("File %s of \"%s\" to \"%s\" begun", operation, pattern.c_str(), destDir.c_str());
  } else {
    log.Log("File %s of \"%s\" begun", operation, pattern.c_str());
  }

  // Copies are written through temporary files: those a killed Tolvane
  // left in the destination go first.
  if (hasDestination) RemoveDeadTemporaries(destDir);

  DirectorySearch search;
  FindData found;
  bool more = FindMatchingFile(pattern, search, found);
  BeginFilesProgress(search);
  int count = 0;
  std::int64_t walked = 0;
  for (; more; more = FindMatchingFile(pattern, search, found)) {
    if (StopRequested()) return FileOperationInterrupted;
    if (IsDotEntry(found.name)) continue;
    int handled = HandleEntry(kind, search.Directory(), destDir, found, log);
    if (handled < 0) return handled;
    count += handled;
    Progress().Done(++walked);
  }
  return count;
}

}  // namespace tolvane
