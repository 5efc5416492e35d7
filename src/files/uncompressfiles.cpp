#include "files/uncompressfiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "files/archivecursor.h"
#include "files/fileservicelog.h"
#include "files/parallelinflate.h"
#include "files/workerpool.h"
#include "files/ziptimes.h"
#include "platform/directorysearch.h"
#include "platform/fileops.h"
#include "platform/filepaths.h"
#include "platform/regularfile.h"
#include "platform/stoprequest.h"
#include "platform/temporaryfiles.h"

namespace tolvane {

namespace {

struct ArchiveReader {
  unzFile zip = nullptr;
  ~ArchiveReader() {
    if (zip != nullptr) unzClose(zip);
  }
};

// Where a member's data lie and what they must come to.
struct MemberData {
  int method = 0;  // 0 stored, 8 deflated
  std::uint64_t offset = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint32_t crc = 0;
};

// The data are read and inflated here, with zlib, rather than through
// minizip's reading: minizip 1.1 as built for 64-bit Linux never takes the
// sizes of a member of 4 GiB or more from its Zip64 extra field (it
// compares them with (unsigned long)-1), so it would stop at 4 GiB.
// minizip still walks the central directory and finds each member's data.
void ApplyZip64Sizes(const std::uint8_t* extra, std::size_t size, MemberData& member) {
  constexpr std::uint64_t escaped = 0xFFFFFFFFULL;
  std::size_t at = 0;
  while (size - at >= 4) {
    std::size_t tag = extra[at] | (extra[at + 1] << 8);
    std::size_t length = extra[at + 2] | (extra[at + 3] << 8);
    if (length > size - at - 4) return;
    if (tag == 0x0001) {
      const std::uint8_t* field = extra + at + 4;
      std::size_t used = 0;
      for (std::uint64_t* value : {&member.uncompressedSize, &member.compressedSize}) {
        if (*value != escaped) continue;
        if (length - used < 8) return;
        std::uint64_t wide = 0;
        for (int i = 7; i >= 0; --i) wide = (wide << 8) | field[used + i];
        *value = wide;
        used += 8;
      }
      return;
    }
    at += 4 + length;
  }
}

struct ExtractBuffers {
  std::unique_ptr<char[]> in = std::make_unique<char[]>(UncompressBufferSize);
  std::unique_ptr<char[]> out = std::make_unique<char[]>(UncompressBufferSize);
};

struct Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

// Writes the member's data to `outFd`, inflated when deflated, and checks
// that they come to the announced size and CRC-32.
bool ExtractMember(int archiveFd, const MemberData& member, int outFd, ExtractBuffers& buffers) {
  // Some tools store an empty file as a deflated member without data.
  if (member.compressedSize == 0 && member.uncompressedSize == 0) return member.crc == 0;
  Inflater inflater;
  if (member.method == Z_DEFLATED) {
    if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) return false;
    inflater.ready = true;
  }
  std::uint64_t remainingIn = member.compressedSize;
  std::uint64_t offset = member.offset;
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ended = member.method != Z_DEFLATED;
  auto emit = [&](const char* data, std::size_t length) {
    // Not a byte past the declared size, whatever the data inflate to.
    if (length > member.uncompressedSize - written) return false;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), length);
    written += length;
    return WriteAll(outFd, data, length) == 0;
  };
  while (remainingIn > 0 && !(member.method == Z_DEFLATED && ended)) {
    if (StopRequested()) return false;
    std::size_t want = remainingIn < UncompressBufferSize ? static_cast<std::size_t>(remainingIn)
                                                          : UncompressBufferSize;
    if (!ReadFullyAt(archiveFd, buffers.in.get(), want, offset)) return false;
    offset += want;
    remainingIn -= want;
    if (member.method != Z_DEFLATED) {
      if (!emit(buffers.in.get(), want)) return false;
      continue;
    }
    z_stream& stream = inflater.stream;
    stream.next_in = reinterpret_cast<Bytef*>(buffers.in.get());
    stream.avail_in = static_cast<uInt>(want);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffers.out.get());
      stream.avail_out = static_cast<uInt>(UncompressBufferSize);
      int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      std::size_t produced = UncompressBufferSize - stream.avail_out;
      if (produced > 0 && !emit(buffers.out.get(), produced)) return false;
      if (status == Z_STREAM_END) {
        ended = true;
        break;
      }
      // No progress with room for output: the input is spent (read more)
      // or the data are broken.
      if (status == Z_BUF_ERROR && produced == 0) {
        if (stream.avail_in > 0) return false;
        break;
      }
    } while (stream.avail_in > 0 || stream.avail_out == 0);
  }
  return ended && written == member.uncompressedSize && crc == member.crc;
}

// How far the walk of the central directory may run ahead of the files
// written, in members (stored and empty ones give the inflater no work).
constexpr std::size_t MaxPlannedMembers = 64;

// The destination's disk may be shared with the detector, which must not
// find it full because of an archive: a member that does not fit in the
// space free there is not begun.
struct SpaceCheck {
  bool refused = false;
  std::uint64_t freeBytes = 0;
};

SpaceCheck CheckSpace(const std::string& destDir, std::uint64_t declared) {
  SpaceCheck check;
  check.refused = FreeSpace(destDir, check.freeBytes) == 0 && declared > check.freeBytes;
  return check;
}

// The space that the members planned and not yet written will take, so
// that a worker writes a member ahead of its turn only where it leaves room
// for every member before it: whatever the workers do, the free space is
// seen by the members in their order, and a member that fits at its turn is
// written.
class SpaceLedger {
 public:
  explicit SpaceLedger(std::string destDir) : destDir_(std::move(destDir)) {}
  // A member planned: `index` in the archive's order, `declared` its size.
  void Plan(std::uint64_t index, std::uint64_t declared) {
    std::lock_guard lock(mutex_);
    pending_[index] = declared;
  }
  // Its bytes are all written, or it will not be written.
  void Done(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    pending_.erase(index);
  }
  // Whether member `index` may be written now, ahead of its turn: the
  // space free holds it and every member before it not yet written (which
  // may count a member being written twice: only ever too careful).
  bool FitsAhead(std::uint64_t index, std::uint64_t declared) {
    std::lock_guard lock(mutex_);
    std::uint64_t needed = declared;
    for (auto planned = pending_.begin(); planned != pending_.end() && planned->first < index;
         ++planned) {
      needed = planned->second > UINT64_MAX - needed ? UINT64_MAX : needed + planned->second;
    }
    std::uint64_t freeBytes = 0;
    return FreeSpace(destDir_, freeBytes) != 0 || needed <= freeBytes;
  }

 private:
  const std::string destDir_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> pending_;
};

void LogNoSpace(RunningLog& log, const std::string& outPath, std::uint64_t declared,
                std::uint64_t freeBytes) {
  log.Log("Error: not enough free space for %s: %llu bytes declared, %llu bytes free",
          outPath.c_str(), static_cast<unsigned long long>(declared),
          static_cast<unsigned long long>(freeBytes));
  log.Log("Error opening %s for writing", outPath.c_str());
}

// A member of the central directory, in its order, with what unpacking it
// needs, or the failure that ends the unpacking when its turn comes.
struct PlannedMember {
  int failure = 0;             // an UncompressResult, 0 when none
  std::string failureSubject;  // the name or path the failure's line shows
  bool overlaps = false;       // the failure is data that overlap another member's
  std::string fileName;        // the final component of the member's name
  std::string outPath;
  MemberData member;
  std::vector<std::uint8_t> extra;
  bool parallel = false;  // handed to the inflater
  // A member inflated whole is written, with its times, by the worker that
  // inflated it, under a temporary name; the file takes its name at the
  // member's turn.
  struct Early {
    TemporaryFile file;  // closed once written whole, with its times
    int created = -1;    // what creating the file gave, once tried
  };
  std::shared_ptr<Early> early;
  std::uint64_t index = 0;  // in the archive's order
};

// Whether a member's final name component names no file: a directory
// entry, or a name that would lead out of the destination; nor does a name
// with a NUL byte, which no file name can hold.
bool NamesNoFile(const std::string& fileName) {
  return fileName.empty() || fileName == "." || fileName == ".." ||
         fileName.find('\0') != std::string::npos;
}

// Whether a directory or a read-only file stands where a member is to be
// written.
bool StandsInTheWay(const std::string& outPath) {
  FindData existing;
  return LookUpEntry(outPath, existing) && (existing.IsDirectory() || existing.IsReadOnly());
}

std::string WithSeparator(std::string_view directory) {
  std::string text(directory);
  if (!text.empty() && text.back() != '/') text.push_back('/');
  return text;
}

// The destination checks, in their order; 0 when it may be written into.
int CheckDestination(std::string_view destination, const std::string& destDir, RunningLog& log) {
  const int length = static_cast<int>(destination.size());
  const std::string name(destination);
  if (!PathIsDirectory(destDir)) {
    log.Log("Error: destination \"%.*s\" isn't a valid directory name", length, destination.data());
    return UncompressNotADirectoryName;
  }
  FindData entry;
  if (!LookUpEntry(name, entry)) {
    log.Log("Error: destination directory %s doesn't exist", name.c_str());
    return UncompressDestinationMissing;
  }
  if (!entry.IsDirectory()) {
    log.Log("Error: destination %s isn't a directory", name.c_str());
    return UncompressDestinationNotDirectory;
  }
  if (entry.IsReadOnly()) {
    log.Log("Error: destination directory %s is read-only", name.c_str());
    return UncompressDestinationReadOnly;
  }
  if (entry.attributes & FileAttributeSystem) {
    log.Log("Error: destination directory %s is a system directory", name.c_str());
    return UncompressDestinationSystem;
  }
  return 0;
}

// One unpacking: the archive open, its central directory walked ahead of
// the files written, each member written in its turn.
class Unpacking {
 public:
  Unpacking(std::string destination, std::string destDir, std::string zipPath, RunningLog& log)
      : destination_(std::move(destination)),
        destDir_(std::move(destDir)),
        zipPath_(std::move(zipPath)),
        log_(log),
        ledger_(std::make_shared<SpaceLedger>(destDir_)) {}

  // Opens the archive and goes to its first member; 0 or the failure's
  // code, logged.
  int Open();
  // Writes every member in the archive's order; the count or the first
  // failure's code.
  int Run();

 private:
  // Walks the central directory ahead of the files written as far as the
  // inflater has room, so that inflating the next members overlaps
  // writing this one. A failure met ahead waits for its turn.
  void PlanAhead();
  // The current member of the central directory as a plan; false when the
  // walk ends with it.
  bool PlanMember(PlannedMember& plan);
  // Hands a deflated member to the inflater; one small enough to inflate
  // whole is written by its worker.
  void HandToWorkers(PlannedMember& plan);
  // Takes the archive's bytes a member's data lie in; false when they
  // overlap those of a member before it. Members that share their data
  // (entries pointing at one local header, or into another's data) would
  // write the same bytes again and again: a few kilobytes could fill a
  // disk. An empty member takes its data's first byte, so that entries
  // sharing one header are told apart however small.
  bool TakeDataRange(const MemberData& member);
  // Logs a failure met while planning; returns its code.
  int ReportPlannedFailure(const PlannedMember& plan);
  // Puts a file its worker wrote whole in place: 1 when it was, 0 when
  // the member must be written here, or a failure's code.
  int PlaceWorkersFile(PlannedMember& plan);
  // Writes a member here into a file of its own: 0 or a failure's code.
  int WriteHere(PlannedMember& plan);

  const std::string destination_;
  const std::string destDir_;
  const std::string zipPath_;
  RunningLog& log_;
  OpenFile archiveFile_;
  ArchiveReader archive_;
  int step_ = UNZ_OK;
  bool walking_ = true;
  ExtractBuffers buffers_;
  std::vector<char> nameBuffer_ = std::vector<char>(0x10000);  // the longest name and its NUL
  std::vector<std::uint8_t> extra_ = std::vector<std::uint8_t>(0x10000);
  std::unique_ptr<ParallelInflate> inflater_;
  std::deque<PlannedMember> planned_;
  std::map<std::uint64_t, std::uint64_t> dataRanges_;  // start to end, none overlapping
  std::shared_ptr<SpaceLedger> ledger_;
  std::uint64_t nextIndex_ = 0;
  int count_ = 0;
};

int Unpacking::Open() {
  // Opened once, and only when it is a regular file, so that nothing waits
  // on a named pipe: minizip reads the central directory through this
  // descriptor, and the members' data are read from it with pread.
  if (archiveFile_.Open(zipPath_) == 0) archive_.zip = OpenArchiveOnDescriptor(archiveFile_.fd());
  if (archive_.zip == nullptr) {
    log_.Log("Error opening compressed archive file %s", zipPath_.c_str());
    return UncompressArchiveNotOpened;
  }
  step_ = unzGoToFirstFile(archive_.zip);
  if (step_ != UNZ_OK && step_ != UNZ_END_OF_LIST_OF_FILE) {
    log_.Log("Error reading central directory of %s", zipPath_.c_str());
    return UncompressNoCentralDirectory;
  }
  log_.Log("File uncompress of \"%s\" to \"%s\" begun", zipPath_.c_str(), destination_.c_str());
  unz_global_info64 global{};
  Progress().Begin(ProgressUnit::Files, unzGetGlobalInfo64(archive_.zip, &global) == UNZ_OK
                                            ? static_cast<std::int64_t>(global.number_entry)
                                            : -1);
  // Temporary files a killed Tolvane left in the destination go first,
  // before any worker writes one of its own there.
  RemoveDeadTemporaries(destDir_);
  inflater_ = std::make_unique<ParallelInflate>(FileThreadCount(), archiveFile_.fd());
  LogPriorityFailure(log_);
  return 0;
}

void Unpacking::PlanAhead() {
  while (walking_ && inflater_->WantsMore() && planned_.size() < MaxPlannedMembers) {
    PlannedMember plan;
    walking_ = PlanMember(plan);
    if (walking_ || plan.failure != 0) planned_.push_back(std::move(plan));
    if (!walking_) break;
    step_ = unzGoToNextFile(archive_.zip);
  }
}

bool Unpacking::PlanMember(PlannedMember& plan) {
  if (step_ != UNZ_OK) {
    if (step_ != UNZ_END_OF_LIST_OF_FILE) plan.failure = UncompressNextMemberFailed;
    return false;
  }
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(archive_.zip, &info, nameBuffer_.data(), nameBuffer_.size(),
                              extra_.data(), extra_.size(), nullptr, 0) != UNZ_OK) {
    plan.failure = UncompressNoCentralDirectory;
    return false;
  }
  const std::string memberName(nameBuffer_.data(), info.size_filename);
  // An encrypted member cannot be read without its password; only
  // stored and deflated members can be read.
  int method = 0;
  int level = 0;
  std::uint64_t dataOffset = 0;
  if (memberName.size() <= PathCapacity && (info.flag & 1) == 0 &&
      unzOpenCurrentFile2(archive_.zip, &method, &level, 1) == UNZ_OK) {
    dataOffset = unzGetCurrentFileZStreamPos64(archive_.zip);
    unzCloseCurrentFile(archive_.zip);
  } else {
    method = -1;
  }
  plan.fileName = std::string(PathFindFileName(memberName));
  plan.outPath = destDir_ + plan.fileName;
  if (memberName.size() > PathCapacity) {
    plan.failure = UncompressUnpackingFailed;
    plan.failureSubject = memberName;
  } else if (method != 0 && method != Z_DEFLATED) {
    plan.failure = UncompressMemberNotOpened;
    plan.failureSubject = memberName;
  } else if (plan.outPath.size() > PathCapacity) {
    plan.failure = UncompressUnpackingFailed;
    plan.failureSubject = plan.outPath;
  }
  if (plan.failure != 0) return false;
  plan.member.method = method;
  plan.member.offset = dataOffset;
  plan.member.compressedSize = info.compressed_size;
  plan.member.uncompressedSize = info.uncompressed_size;
  plan.member.crc = static_cast<std::uint32_t>(info.crc);
  ApplyZip64Sizes(extra_.data(), info.size_file_extra, plan.member);
  if (!TakeDataRange(plan.member)) {
    plan.failure = UncompressMemberNotOpened;
    plan.failureSubject = memberName;
    plan.overlaps = true;
    return false;
  }
  plan.extra.assign(extra_.begin(),
                    extra_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                         info.size_file_extra, extra_.size())));
  // Stored members and empty ones are copied the plain way.
  plan.index = nextIndex_++;
  ledger_->Plan(plan.index, plan.member.uncompressedSize);
  plan.parallel = method == Z_DEFLATED && plan.member.compressedSize > 0;
  if (plan.parallel) HandToWorkers(plan);
  return true;
}

void Unpacking::HandToWorkers(PlannedMember& plan) {
  InflateMember member{plan.member.offset, plan.member.compressedSize, plan.member.uncompressedSize,
                       plan.member.crc};
  ParallelInflate::Sink sink;
  if (inflater_->InflatesWhole(member) && !NamesNoFile(plan.fileName)) {
    plan.early = std::make_shared<PlannedMember::Early>();
    FileTimes times;
    bool timed = FindNtfsTimes(plan.extra.data(), plan.extra.size(), times);
    // Written ahead only where it leaves room for the members before it;
    // otherwise, or when writing fails, it is written at its turn, and what
    // was written is gone by then.
    sink = [early = plan.early, outPath = plan.outPath, ledger = ledger_, index = plan.index, timed,
            times,
            declared = plan.member.uncompressedSize](const std::uint8_t* data, std::size_t size) {
      if (!ledger->FitsAhead(index, declared)) return false;
      early->created = early->file.Create(outPath);
      if (early->created != 0) return false;
      if (WriteAllAt(early->file.fd(), data, size, 0) == 0 &&
          (!timed || SetFileTimes(early->file.fd(), times)) && early->file.Close() == 0) {
        ledger->Done(index);
        return true;
      }
      early->file.Discard();
      return false;
    };
  }
  inflater_->Add(member, std::move(sink));
}

bool Unpacking::TakeDataRange(const MemberData& member) {
  const std::uint64_t start = member.offset;
  const std::uint64_t length = std::max<std::uint64_t>(member.compressedSize, 1);
  const std::uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  auto after = dataRanges_.lower_bound(start);
  if (after != dataRanges_.end() && after->first < end) return false;
  if (after != dataRanges_.begin() && std::prev(after)->second > start) return false;
  dataRanges_.emplace_hint(after, start, end);
  return true;
}

int Unpacking::ReportPlannedFailure(const PlannedMember& plan) {
  switch (plan.failure) {
    case UncompressNoCentralDirectory:
      log_.Log("Error reading central directory of %s", zipPath_.c_str());
      break;
    case UncompressNextMemberFailed:
      log_.Log("Error closing archive %s", zipPath_.c_str());
      break;
    case UncompressMemberNotOpened:
      if (plan.overlaps) {
        log_.Log("Error: the data of %s overlap another member's in %s",
                 plan.failureSubject.c_str(), zipPath_.c_str());
      }
      log_.Log("Error opening %s in zip archive", plan.failureSubject.c_str());
      break;
    default:
      LogPathTooLong(log_, plan.failureSubject, PathCapacity);
      break;
  }
  return plan.failure;
}

int Unpacking::PlaceWorkersFile(PlannedMember& plan) {
  // A file its worker wrote whole (closed, with its times) is put in place
  // only where nothing stands, and what stands there is looked at only
  // then: an existing read-only file or directory is not replaced.
  if (plan.early == nullptr || !inflater_->Take(-1)) return 0;
  const std::string& outPath = plan.outPath;
  int placed = plan.early->file.CommitWhereNothingStands();
  if (placed == EEXIST) {
    if (StandsInTheWay(outPath)) {
      log_.Log("Error opening %s for writing", outPath.c_str());
      return UncompressOutputNotCreated;
    }
    placed = plan.early->file.Commit();
  }
  if (placed != 0) {
    log_.Log("Error writing uncompressed file %s", outPath.c_str());
    return UncompressWriteFailed;
  }
  FileTrace("\n%5d %s", count_, outPath.c_str());
  return 1;
}

int Unpacking::WriteHere(PlannedMember& plan) {
  // Written once what stands at its name and the free space allow it.
  if (StopRequested()) return UncompressInterrupted;
  const std::string& outPath = plan.outPath;
  if (StandsInTheWay(outPath)) {
    log_.Log("Error opening %s for writing", outPath.c_str());
    return UncompressOutputNotCreated;
  }
  SpaceCheck space = CheckSpace(destDir_, plan.member.uncompressedSize);
  if (space.refused) {
    LogNoSpace(log_, outPath, plan.member.uncompressedSize, space.freeBytes);
    return UncompressOutputNotCreated;
  }
  TemporaryFile output;
  if ((plan.early != nullptr && plan.early->created > 0) || output.Create(outPath) != 0) {
    log_.Log("Error opening %s for writing", outPath.c_str());
    return UncompressOutputNotCreated;
  }
  FileTrace("\n%5d %s", count_, outPath.c_str());

  bool written = plan.parallel && plan.early == nullptr && inflater_->Take(output.fd());
  // What the inflater could not settle is read again the plain way, from
  // the start.
  if (!written && plan.parallel) {
    FileTrace("  (read again the plain way)");
    if (ftruncate(output.fd(), 0) != 0 || lseek(output.fd(), 0, SEEK_SET) != 0) {
      log_.Log("Error writing uncompressed file %s", outPath.c_str());
      return UncompressWriteFailed;
    }
  }
  if (!written && !ExtractMember(archiveFile_.fd(), plan.member, output.fd(), buffers_)) {
    if (StopRequested()) return UncompressInterrupted;
    log_.Log("Error writing uncompressed file %s", outPath.c_str());
    return UncompressWriteFailed;
  }
  FileTimes times;
  bool timed = FindNtfsTimes(plan.extra.data(), plan.extra.size(), times);
  if ((timed && !SetFileTimes(output.fd(), times)) || output.Commit() != 0) {
    log_.Log("Error writing uncompressed file %s", outPath.c_str());
    return UncompressWriteFailed;
  }
  return 0;
}

int Unpacking::Run() {
  for (;;) {
    // Files written stay; the one in hand is given up with its temporary.
    if (StopRequested()) return UncompressInterrupted;
    PlanAhead();
    if (planned_.empty()) return count_;
    PlannedMember plan = std::move(planned_.front());
    planned_.pop_front();
    if (plan.failure != 0) return ReportPlannedFailure(plan);
    if (NamesNoFile(plan.fileName)) {
      log_.Log("Error opening %s for writing", plan.outPath.c_str());
      return UncompressOutputNotCreated;
    }
    int placed = PlaceWorkersFile(plan);
    if (placed == 0) placed = WriteHere(plan);
    ledger_->Done(plan.index);
    if (placed < 0) return placed;
    Progress().Done(++count_);
  }
}

}  // namespace

int UncompressFiles(std::string_view archiveDirectory, std::string_view archiveName,
                    std::string_view destination, RunningLog& log) {
  std::string destDir = WithSeparator(destination);
  if (destDir.size() > UncompressDirectoryCapacity) {
    LogPathTooLong(log, destDir, UncompressDirectoryCapacity);
    return UncompressUnpackingFailed;
  }
  if (int failed = CheckDestination(destination, destDir, log)) return failed;

  std::string zipPath = WithSeparator(archiveDirectory);
  zipPath.append(archiveName);
  if (zipPath.size() > UncompressDirectoryCapacity) {
    LogPathTooLong(log, zipPath, UncompressDirectoryCapacity);
    return UncompressUnpackingFailed;
  }
  Unpacking unpacking(std::string(destination), std::move(destDir), std::move(zipPath), log);
  if (int failed = unpacking.Open()) return failed;
  return unpacking.Run();
}

}  // namespace tolvane
