#include "files/compressfiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>

#include "common/programidentity.h"
#include "common/progress.h"
#include "files/filerequest.h"
#include "files/fileservicelog.h"
#include "files/findmatchingfile.h"
#include "files/paralleldeflate.h"
#include "files/workerpool.h"
#include "files/ziptimes.h"
#include "messaging/argumenttext.h"
#include "platform/fileops.h"
#include "platform/filepaths.h"
#include "platform/regularfile.h"
#include "platform/stoprequest.h"
#include "platform/temporaryfiles.h"

namespace tolvane {

namespace {

// Version made by: Unix (3), zip format 3.0, as Linux zip tools write it.
constexpr uLong VersionMadeByUnix = (3 << 8) | 30;
// Members this large are written as Zip64 from their local header on;
// the margin covers deflate's growth of incompressible data.
constexpr std::uint64_t Zip64Threshold = 0xF0000000ULL;

// The archive being written: a temporary file that minizip fills, which
// becomes the archive only when it is complete.
class ArchiveWriter {
 public:
  ~ArchiveWriter() {
    if (zip_ != nullptr) zipClose(zip_, nullptr);
  }
  bool IsOpen() const { return zip_ != nullptr; }
  zipFile Zip() const { return zip_; }

  // The temporary file beside `archivePath`; an existing directory or
  // read-only file at that path is not replaced.
  bool Open(const std::string& archivePath) {
    FindData existing;
    if (LookUpEntry(archivePath, existing) && (existing.IsDirectory() || existing.IsReadOnly())) {
      return false;
    }
    std::size_t separator = archivePath.find_last_of('/');
    RemoveDeadTemporaries(separator == std::string::npos ? std::string()
                                                         : archivePath.substr(0, separator + 1));
    if (file_.Create(archivePath) != 0 || file_.Close() != 0) return false;
    zip_ = zipOpen64(file_.path().c_str(), APPEND_STATUS_CREATE);
    return zip_ != nullptr;
  }

  // Writes the central directory with the comment and gives the archive
  // its name.
  bool Finish(const std::string& comment) {
    int closed = zipClose(zip_, comment.c_str());
    zip_ = nullptr;
    return closed == ZIP_OK && file_.Commit() == 0;
  }

 private:
  zipFile zip_ = nullptr;
  TemporaryFile file_;
};

// A file found for the archive, in the search's order, or the failure
// that ends the packing when its turn comes.
struct PlannedMember {
  FindData found;
  std::string inputFilePath;
  std::string tooLongPath;  // the path that does not fit, when it does not
  int openErrno = 0;        // why the file could not be opened, when it could not
};

// Joins a directory and a name with one '/' between them; an empty
// directory gives the bare name.
bool BuildPath(std::string_view directory, std::string_view name, std::size_t capacity,
               std::string& out) {
  std::string withSeparator(directory);
  if (!withSeparator.empty() && withSeparator.back() != '/') withSeparator.push_back('/');
  return JoinPath(withSeparator, name, capacity, out);
}

std::string Joined(std::string_view directory, std::string_view name) {
  std::string text(directory);
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(name);
  return text;
}

}  // namespace

int CompressFilesText(std::string_view text, int gatherResult, std::int32_t serial,
                      RunningLog& log) {
  std::array<std::string_view, 4> strings;
  int code = gatherResult != 0 ? gatherResult : SplitArgumentText(text, strings);
  if (code != 0) {
    log.Log("Error %d unpacking compress files message  Serial=%d", code, serial);
    return CompressUnpackingFailed;
  }
  const std::string_view sourceDirectory = strings[0];
  const std::string_view namePattern = strings[1];

  std::string pattern;
  std::string zipOutputPath;
  if (!BuildPath(sourceDirectory, namePattern, PatternCapacity, pattern)) {
    LogPathTooLong(log, Joined(sourceDirectory, namePattern), PatternCapacity);
    return CompressUnpackingFailed;
  }
  if (!BuildPath(strings[2], strings[3], PathCapacity, zipOutputPath)) {
    LogPathTooLong(log, Joined(strings[2], strings[3]), PathCapacity);
    return CompressUnpackingFailed;
  }
  log.Log("File compress of \"%s\" to \"%s\" begun", pattern.c_str(), zipOutputPath.c_str());
  Progress().Begin(ProgressUnit::Files, -1);

  const std::string comment = "Produced by " + ProgramTitleText();
  ArchiveWriter archive;
  DirectorySearch search;
  FindData found;
  ParallelDeflate deflater(FileThreadCount());
  std::deque<PlannedMember> planned;
  bool searching = true;
  // The search runs ahead of the archive as far as the deflater has room,
  // so that reading and deflating the next files overlap writing this
  // one. A failure met ahead waits for its turn.
  auto planAhead = [&] {
    while (searching && deflater.WantsMore()) {
      if (!FindMatchingFile(pattern, search, found)) {
        searching = false;
        break;
      }
      // ".", "..", subdirectories and anything else that is not a regular
      // file cannot be packed; they are passed over.
      if (!found.IsRegularFile()) continue;
      PlannedMember member;
      member.found = found;
      // The directory searched is the source directory, or a folder below
      // it when the pattern names one: the path is that of the file found.
      if (!JoinPath(search.Directory(), found.name, PathCapacity, member.inputFilePath)) {
        member.tooLongPath = search.Directory() + found.name;
        searching = false;
      } else if (auto input = std::make_shared<OpenFile>();
                 (member.openErrno = input->Open(member.inputFilePath)) != 0) {
        // Only a regular file is read, and nothing waits on a named pipe.
        searching = false;
      } else {
        posix_fadvise(input->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        deflater.Add(std::move(input), found.size);
      }
      planned.push_back(std::move(member));
    }
  };

  int count = 0;
  for (;;) {
    // A stop gives up between members; the temporary archive goes with it.
    if (StopRequested()) return CompressInterrupted;
    planAhead();
    if (planned.empty()) break;
    PlannedMember member = std::move(planned.front());
    planned.pop_front();
    if (!member.tooLongPath.empty()) {
      LogPathTooLong(log, member.tooLongPath, PathCapacity);
      return CompressUnpackingFailed;
    }
    const std::string& inputFilePath = member.inputFilePath;
    if (!archive.IsOpen() && !archive.Open(zipOutputPath)) {
      log.Log("Error %d creating zip file %s", CompressArchiveNotCreated, zipOutputPath.c_str());
      return CompressArchiveNotCreated;
    }

    // The zip format has no absolute names: /data/in/x is stored as data/in/x.
    std::size_t firstKept = inputFilePath.find_first_not_of('/');
    std::string memberName =
        firstKept == std::string::npos ? std::string() : inputFilePath.substr(firstKept);
    ZipTimes zipTimes = FileTimesToZipTimes(member.found);
    auto extra = MakeNtfsTimeBlock(zipTimes.times);
    // The member's first chunk comes before its header: the header says
    // whether the data are text.
    DeflatedChunk chunk;
    if (member.openErrno == 0) {
      chunk = deflater.Next();
      planAhead();
    }
    zip_fileinfo info{};
    info.dosDate = zipTimes.dosDateTime;
    info.internal_fa = static_cast<uLong>(chunk.textFlag);
    info.external_fa = zipTimes.externalAttributes;
    // The data arrive deflated already (raw), in the headers' form of
    // deflate at the default level.
    int zipCode = zipOpenNewFileInZip4_64(
        archive.Zip(), memberName.c_str(), &info, extra.data(), extra.size(), extra.data(),
        extra.size(), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, nullptr, 0, VersionMadeByUnix, 0, member.found.size >= Zip64Threshold);
    if (zipCode != ZIP_OK) {
      log.Log("Error %d opening file in zip archive %s", zipCode, zipOutputPath.c_str());
      return CompressMemberNotOpened;
    }
    if (member.openErrno != 0) {
      log.Log("Error %d opening file %s", member.openErrno, inputFilePath.c_str());
      return CompressInputNotOpened;
    }

    uLong crc = crc32(0L, Z_NULL, 0);
    const std::uint64_t chunks = ParallelDeflate::ChunkCount(member.found.size);
    for (std::uint64_t index = 0; index < chunks; ++index) {
      if (index > 0) {
        chunk = deflater.Next();
        planAhead();
      }
      if (chunk.readFailed) {
        log.Log("Error reading file %s", inputFilePath.c_str());
        return CompressReadShort;
      }
      if (chunk.deflateFailed ||
          zipWriteInFileInZip(archive.Zip(), chunk.data.data(),
                              static_cast<unsigned>(chunk.data.size())) < 0) {
        log.Log("Error writing %s to zip file %s", inputFilePath.c_str(), zipOutputPath.c_str());
        return CompressWriteFailed;
      }
      crc = crc32_combine(crc, chunk.crc, static_cast<z_off_t>(chunk.size));
    }
    if (zipCloseFileInZipRaw64(archive.Zip(), member.found.size, crc) != ZIP_OK) {
      log.Log("Error closing %s in zip file %s", inputFilePath.c_str(), zipOutputPath.c_str());
      return CompressMemberNotClosed;
    }
    ++count;
    Progress().Done(count);
    FileTrace("\n%5d %16lld %s", count, static_cast<long long>(member.found.size),
              member.found.name.c_str());
  }

  if (count == 0) {
    log.Log("No files matching %.*s found in directory %.*s", static_cast<int>(namePattern.size()),
            namePattern.data(), static_cast<int>(sourceDirectory.size()), sourceDirectory.data());
    return CompressNothingMatched;
  }
  if (!archive.Finish(comment)) {
    log.Log("Error closing zip file %s", zipOutputPath.c_str());
    return CompressArchiveNotClosed;
  }
  return count;
}

int CompressFiles(CMessageArea& area, CMessage& message, RunningLog& log) {
  std::string text;
  int gathered = GatherFileRequestText(area, message, text);
  return CompressFilesText(text, gathered, message.serial, log);
}

}  // namespace tolvane
