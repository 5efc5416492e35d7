#include "files/compressfiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>

#include "common/programidentity.h"
#include "common/progress.h"
#include "files/fileservicelog.h"
#include "files/findmatchingfile.h"
#include "files/paralleldeflate.h"
#include "files/workerpool.h"
#include "files/ziptimes.h"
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
  bool passedOver = false;  // a name matched that is not packed: only counted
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

// One packing: the search walked ahead of the archive as far as the
// deflater has room, so that reading and deflating the next files overlap
// writing this one; each file becomes a member in its turn. A failure met
// ahead waits for its turn.
class Packing {
 public:
  Packing(std::string pattern, std::string zipOutputPath, RunningLog& log)
      : pattern_(std::move(pattern)),
        zipOutputPath_(std::move(zipOutputPath)),
        log_(log),
        deflater_(FileThreadCount()) {
    LogPriorityFailure(log_);
  }

  // Packs every file found: the count, or the first failure's code. A
  // stop leaves no archive: the temporary one goes with the packing.
  int Run();
  // Writes the central directory with the comment and gives the archive
  // its name.
  bool Finish() { return archive_.Finish("Produced by " + ProgramTitleText()); }

 private:
  void PlanAhead();
  // The next name the search gives as a plan, or false at its end.
  bool PlanFile();
  // The next chunk of the deflater, the search planned on behind it;
  // false when a stop is asked meanwhile.
  bool NextChunk(DeflatedChunk& chunk);
  // Opens the member of a planned file in the archive, its first chunk
  // (which says whether the data are text) in hand: 0 or a failure's code.
  int OpenMember(const PlannedMember& member, const DeflatedChunk& first);
  // Writes the member's chunks and closes it: 0 or a failure's code.
  int WriteMember(const PlannedMember& member, DeflatedChunk& chunk);

  const std::string pattern_;
  const std::string zipOutputPath_;
  RunningLog& log_;
  ArchiveWriter archive_;
  DirectorySearch search_;
  ParallelDeflate deflater_;
  std::deque<PlannedMember> planned_;
  bool searching_ = true;
  bool begun_ = false;
};

void Packing::PlanAhead() {
  while (searching_ && deflater_.WantsMore() && PlanFile()) {
  }
}

bool Packing::PlanFile() {
  FindData found;
  const bool more = FindMatchingFile(pattern_, search_, found);
  if (!begun_) {
    BeginFilesProgress(search_);
    begun_ = true;
  }
  if (!more) {
    searching_ = false;
    return false;
  }
  // ".", "..", subdirectories and anything else that is not a regular file
  // cannot be packed; they are passed over, and so are temporary files (a
  // running Tolvane's are half written).
  pid_t owner = 0;
  if (!found.IsRegularFile() || ParseTemporaryName(found.name, owner)) {
    if (!IsDotEntry(found.name)) {
      PlannedMember passed;
      passed.passedOver = true;
      planned_.push_back(std::move(passed));
    }
    return true;
  }
  PlannedMember member;
  member.found = found;
  // The directory searched is the source directory, or a folder below it
  // when the pattern names one: the path is that of the file found.
  if (!JoinPath(search_.Directory(), found.name, PathCapacity, member.inputFilePath)) {
    member.tooLongPath = search_.Directory() + found.name;
    searching_ = false;
  } else if (auto input = std::make_shared<OpenFile>();
             (member.openErrno = input->Open(member.inputFilePath)) != 0) {
    // Only a regular file is read, and nothing waits on a named pipe.
    searching_ = false;
  } else {
    posix_fadvise(input->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    deflater_.Add(std::move(input), found.size);
  }
  planned_.push_back(std::move(member));
  return searching_;
}

bool Packing::NextChunk(DeflatedChunk& chunk) {
  chunk = deflater_.Next();
  if (StopRequested()) return false;
  PlanAhead();
  return true;
}

int Packing::OpenMember(const PlannedMember& member, const DeflatedChunk& first) {
  // The zip format has no absolute names: /data/in/x is stored as data/in/x.
  const std::string& inputFilePath = member.inputFilePath;
  std::size_t firstKept = inputFilePath.find_first_not_of('/');
  std::string memberName =
      firstKept == std::string::npos ? std::string() : inputFilePath.substr(firstKept);
  ZipTimes zipTimes = FileTimesToZipTimes(member.found);
  auto extra = MakeNtfsTimeBlock(zipTimes.times);
  zip_fileinfo info{};
  info.dosDate = zipTimes.dosDateTime;
  info.internal_fa = static_cast<uLong>(first.textFlag);
  info.external_fa = zipTimes.externalAttributes;
  // The data arrive deflated already (raw), in the headers' form of
  // deflate at the default level.
  int zipCode = zipOpenNewFileInZip4_64(
      archive_.Zip(), memberName.c_str(), &info, extra.data(), extra.size(), extra.data(),
      extra.size(), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
      Z_DEFAULT_STRATEGY, nullptr, 0, VersionMadeByUnix, 0, member.found.size >= Zip64Threshold);
  if (zipCode != ZIP_OK) {
    log_.Log("Error %d opening file in zip archive %s", zipCode, zipOutputPath_.c_str());
    return CompressMemberNotOpened;
  }
  if (member.openErrno != 0) {
    log_.Log("Error %d opening file %s", member.openErrno, inputFilePath.c_str());
    return CompressInputNotOpened;
  }
  return 0;
}

int Packing::WriteMember(const PlannedMember& member, DeflatedChunk& chunk) {
  const std::string& inputFilePath = member.inputFilePath;
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint64_t chunks = ParallelDeflate::ChunkCount(member.found.size);
  for (std::uint64_t index = 0; index < chunks; ++index) {
    if (index > 0 && !NextChunk(chunk)) return CompressInterrupted;
    if (chunk.readFailed) {
      log_.Log("Error reading file %s", inputFilePath.c_str());
      return CompressReadShort;
    }
    if (chunk.deflateFailed || zipWriteInFileInZip(archive_.Zip(), chunk.data.data(),
                                                   static_cast<unsigned>(chunk.data.size())) < 0) {
      log_.Log("Error writing %s to zip file %s", inputFilePath.c_str(), zipOutputPath_.c_str());
      return CompressWriteFailed;
    }
    crc = crc32_combine(crc, chunk.crc, static_cast<z_off_t>(chunk.size));
  }
  if (zipCloseFileInZipRaw64(archive_.Zip(), member.found.size, crc) != ZIP_OK) {
    log_.Log("Error closing %s in zip file %s", inputFilePath.c_str(), zipOutputPath_.c_str());
    return CompressMemberNotClosed;
  }
  return 0;
}

int Packing::Run() {
  int count = 0;
  std::int64_t walked = 0;  // names matched and handled, packed or passed over
  for (;;) {
    if (StopRequested()) return CompressInterrupted;
    PlanAhead();
    if (planned_.empty()) return count;
    PlannedMember member = std::move(planned_.front());
    planned_.pop_front();
    if (member.passedOver) {
      Progress().Done(++walked);
      continue;
    }
    if (!member.tooLongPath.empty()) {
      LogPathTooLong(log_, member.tooLongPath, PathCapacity);
      return CompressUnpackingFailed;
    }
    if (!archive_.IsOpen() && !archive_.Open(zipOutputPath_)) {
      log_.Log("Error %d creating zip file %s", CompressArchiveNotCreated, zipOutputPath_.c_str());
      return CompressArchiveNotCreated;
    }
    // The member's first chunk comes before its header: the header says
    // whether the data are text.
    DeflatedChunk chunk;
    if (member.openErrno == 0 && !NextChunk(chunk)) return CompressInterrupted;
    if (int failed = OpenMember(member, chunk)) return failed;
    if (int failed = WriteMember(member, chunk)) return failed;
    ++count;
    Progress().Done(++walked);
    FileTrace("\n%5d %16lld %s", count, static_cast<long long>(member.found.size),
              member.found.name.c_str());
  }
}

}  // namespace

int CompressFiles(std::string_view sourceDirectory, std::string_view namePattern,
                  std::string_view outputDirectory, std::string_view archiveName, RunningLog& log) {
  std::string pattern;
  std::string zipOutputPath;
  if (!BuildPath(sourceDirectory, namePattern, PatternCapacity, pattern)) {
    LogPathTooLong(log, Joined(sourceDirectory, namePattern), PatternCapacity);
    return CompressUnpackingFailed;
  }
  if (!BuildPath(outputDirectory, archiveName, PathCapacity, zipOutputPath)) {
    LogPathTooLong(log, Joined(outputDirectory, archiveName), PathCapacity);
    return CompressUnpackingFailed;
  }
  log.Log("File compress of \"%s\" to \"%s\" begun", pattern.c_str(), zipOutputPath.c_str());

  // Temporary files a killed Tolvane left where the archive goes are
  // swept before the search reads the names, which may be that folder's.
  const std::size_t separator = zipOutputPath.find_last_of('/');
  RemoveDeadTemporaries(separator == std::string::npos ? std::string()
                                                       : zipOutputPath.substr(0, separator + 1));

  Packing packing(std::move(pattern), zipOutputPath, log);
  const int count = packing.Run();
  if (count < 0) return count;
  if (count == 0) {
    log.Log("No files matching %.*s found in directory %.*s", static_cast<int>(namePattern.size()),
            namePattern.data(), static_cast<int>(sourceDirectory.size()), sourceDirectory.data());
    return CompressNothingMatched;
  }
  if (!packing.Finish()) {
    log.Log("Error closing zip file %s", zipOutputPath.c_str());
    return CompressArchiveNotClosed;
  }
  return count;
}

}  // namespace tolvane
