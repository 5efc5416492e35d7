#include "files/uncompressfiles.h"

#include <unzip.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "files/filerequest.h"
#include "files/fileservicelog.h"
#include "files/ziptimes.h"
#include "messaging/argumenttext.h"
#include "platform/directorysearch.h"
#include "platform/fileops.h"
#include "platform/filepaths.h"

namespace tolvane {

namespace {

struct ArchiveReader {
  unzFile zip = nullptr;
  bool memberOpen = false;
  ~ArchiveReader() {
    if (memberOpen) unzCloseCurrentFile(zip);
    if (zip != nullptr) unzClose(zip);
  }
};

std::string WithSeparator(std::string_view directory) {
  std::string text(directory);
  if (!text.empty() && text.back() != '/') text.push_back('/');
  return text;
}

// The destination checks, in their order; 0 when it may be written into.
int CheckDestination(std::string_view destination, const std::string& destDir,
                     FileServiceLog& log) {
  const int length = static_cast<int>(destination.size());
  const std::string name(destination);
  if (!PathIsDirectory(destDir)) {
    log.Logf("Error: destination \"%.*s\" isn't a valid directory name", length,
             destination.data());
    return UncompressNotADirectoryName;
  }
  FindData entry;
  if (!LookUpEntry(name, entry)) {
    log.Logf("Error: destination directory %s doesn't exist", name.c_str());
    return UncompressDestinationMissing;
  }
  if (!entry.IsDirectory()) {
    log.Logf("Error: destination %s isn't a directory", name.c_str());
    return UncompressDestinationNotDirectory;
  }
  if (entry.IsReadOnly()) {
    log.Logf("Error: destination directory %s is read-only", name.c_str());
    return UncompressDestinationReadOnly;
  }
  if (entry.attributes & FileAttributeSystem) {
    log.Logf("Error: destination directory %s is a system directory", name.c_str());
    return UncompressDestinationSystem;
  }
  return 0;
}

}  // namespace

int UncompressFilesText(std::string_view text, int gatherResult, std::int32_t serial,
                        FileServiceLog& log) {
  std::array<std::string_view, 3> strings;
  int code = gatherResult != 0 ? gatherResult : SplitArgumentText(text, strings);
  if (code != 0) {
    log.Logf("Error %d unpacking uncompress files message  Serial=%d", code, serial);
    return UncompressUnpackingFailed;
  }
  const std::string destination(strings[2]);

  std::string destDir = WithSeparator(destination);
  if (destDir.size() > UncompressDirectoryCapacity) {
    log.PathTooLong(destDir, UncompressDirectoryCapacity);
    return UncompressUnpackingFailed;
  }
  if (int failed = CheckDestination(destination, destDir, log)) return failed;

  std::string zipPath = WithSeparator(strings[0]);
  zipPath.append(strings[1]);
  if (zipPath.size() > UncompressDirectoryCapacity) {
    log.PathTooLong(zipPath, UncompressDirectoryCapacity);
    return UncompressUnpackingFailed;
  }
  ArchiveReader archive;
  archive.zip = unzOpen64(zipPath.c_str());
  if (archive.zip == nullptr) {
    log.Logf("Error opening compressed archive file %s", zipPath.c_str());
    return UncompressArchiveNotOpened;
  }
  int step = unzGoToFirstFile(archive.zip);
  if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) {
    log.Logf("Error reading central directory of %s", zipPath.c_str());
    return UncompressNoCentralDirectory;
  }
  log.Logf("File uncompress of \"%s\" to \"%s\" begun", zipPath.c_str(), destination.c_str());

  auto buffer = std::make_unique<char[]>(UncompressBufferSize);
  std::vector<char> nameBuffer(0x10000);  // the longest name the format can hold, and its NUL
  std::vector<std::uint8_t> extra(0x10000);
  int count = 0;
  for (; step == UNZ_OK; step = unzGoToNextFile(archive.zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive.zip, &info, nameBuffer.data(), nameBuffer.size(),
                                extra.data(), extra.size(), nullptr, 0) != UNZ_OK) {
      log.Logf("Error reading central directory of %s", zipPath.c_str());
      return UncompressNoCentralDirectory;
    }
    const std::string memberName(nameBuffer.data(), info.size_filename);
    if (memberName.size() > PathCapacity) {
      log.PathTooLong(memberName, PathCapacity);
      return UncompressUnpackingFailed;
    }
    // An encrypted member cannot be read without its password.
    if ((info.flag & 1) != 0 || unzOpenCurrentFile(archive.zip) != UNZ_OK) {
      log.Logf("Error opening %s in zip archive", memberName.c_str());
      return UncompressMemberNotOpened;
    }
    archive.memberOpen = true;

    std::string_view fileName = PathFindFileName(memberName);
    std::string outPath = destDir + std::string(fileName);
    if (outPath.size() > PathCapacity) {
      log.PathTooLong(outPath, PathCapacity);
      return UncompressUnpackingFailed;
    }
    // A directory entry, or a name that would lead out of the destination,
    // names no file to write. An existing read-only file is not replaced.
    FindData existing;
    TemporaryFile output;
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        (LookUpEntry(outPath, existing) && (existing.IsDirectory() || existing.IsReadOnly())) ||
        output.Create(outPath) != 0) {
      log.Logf("Error opening %s for writing", outPath.c_str());
      return UncompressOutputNotCreated;
    }
    FileTrace("\n%5d %s", count, outPath.c_str());

    std::uint64_t written = 0;
    for (;;) {
      int got = unzReadCurrentFile(archive.zip, buffer.get(), UncompressBufferSize);
      if (got == 0) break;
      if (got < 0 || WriteAll(output.fd(), buffer.get(), static_cast<std::size_t>(got)) != 0) {
        log.Logf("Error writing uncompressed file %s", outPath.c_str());
        return UncompressWriteFailed;
      }
      written += static_cast<std::uint64_t>(got);
    }
    // Closing the member compares the CRC-32 of the data with the stored
    // one, but only when all the announced bytes came; data that end early
    // fail here.
    archive.memberOpen = false;
    if (unzCloseCurrentFile(archive.zip) != UNZ_OK || written != info.uncompressed_size) {
      log.Logf("Error writing uncompressed file %s", outPath.c_str());
      return UncompressWriteFailed;
    }
    FileTimes times;
    bool timed = FindNtfsTimes(extra.data(), info.size_file_extra, times);
    if ((timed && !SetFileTimes(output.fd(), times)) || output.Commit() != 0) {
      log.Logf("Error writing uncompressed file %s", outPath.c_str());
      return UncompressWriteFailed;
    }
    ++count;
  }
  if (step != UNZ_END_OF_LIST_OF_FILE) {
    log.Logf("Error closing archive %s", zipPath.c_str());
    return UncompressNextMemberFailed;
  }
  return count;
}

int UncompressFiles(CMessageArea& area, CMessage& message, RunningLog& log) {
  std::string text;
  int gathered = GatherFileRequestText(area, message, text);
  RunningLogLines lines(log);
  return UncompressFilesText(text, gathered, message.serial, lines);
}

}  // namespace tolvane
