// CompressFile, UncompressFile, MoveFile, CopyFile and DeleteFile: the file
// services timed and their outcome logged.
#include "shell/filerequests.h"

#include <array>
#include <ctime>
#include <string>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"
#include "shell/requesttext.h"
#include "shell/tolvanecore.h"

namespace tolvane {

namespace {

// Gathers a file-service request's text and splits it; false after the
// unpacking line when it cannot be.
bool UnpackFileRequest(const char* operation, CMessageArea& area, CMessage& request,
                       std::string& text, std::span<std::string_view> strings, RunningLog& log) {
  // The text is moved to the caller's string before it is split, because `strings` are views into
  // it. The caller must keep `text` alive and unchanged for as long as it uses them.
  GatheredText gathered = GatherRequestText(area, request, FileRequestTextCapacity);
  text = std::move(gathered.text);
  return UnpackFileRequestText(operation, gathered.gathered, text, request.serial, strings, log);
}

// What a file request works on, for the progress state: its folder and
// pattern, or its archive.
void ShowTarget(RequestProgress* progress, std::string_view folder, std::string_view name) {
  if (progress == nullptr) return;
  std::string target(folder);
  if (!target.empty() && target.back() != '/') target += '/';
  target += name;
  progress->SetTarget(target, {});
}

struct Elapsed {
  int hours, minutes, seconds;
};

// Measured on the wall clock, which can be set back during the work; a negative time then counts
// as 0. 3725 seconds give 1 hour, 125 / 60 = 2 minutes and 5 seconds. Hours run on past 24.
Elapsed ElapsedSince(std::time_t start) {
  long s = static_cast<long>(std::time(nullptr) - start);
  if (s < 0) s = 0;
  return {static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60)};
}

}  // namespace

bool UnpackFileRequestText(const char* operation, int gathered, std::string_view text,
                           std::int32_t serial, std::span<std::string_view> strings,
                           RunningLog& log) {
  int code = SplitGatheredText(gathered, text, strings);
  if (code == 0) return true;
  log.Log("Error %d unpacking %s files message  Serial=%d", code, operation, serial);
  return false;
}

// `text` lives here, not in the helper, because the four strings point into it until CompressFiles
// has returned. When unpacking fails, the progress state gets no target and the file service is
// not called.
int CompressFilesRequest(CMessageArea& area, CMessage& request, RunningLog& log,
                         RequestProgress* progress) {
  std::string text;
  std::array<std::string_view, 4> strings;
  if (!UnpackFileRequest("compress", area, request, text, strings, log))
    return CompressUnpackingFailed;
  ShowTarget(progress, strings[0], strings[1]);
  return CompressFiles(strings[0], strings[1], strings[2], strings[3], log);
}

int UncompressFilesRequest(CMessageArea& area, CMessage& request, RunningLog& log,
                           RequestProgress* progress) {
  std::string text;
  std::array<std::string_view, 3> strings;
  if (!UnpackFileRequest("uncompress", area, request, text, strings, log))
    return UncompressUnpackingFailed;
  ShowTarget(progress, strings[0], strings[1]);
  return UncompressFiles(strings[0], strings[1], strings[2], log);
}

int FileOperationRequest(char kind, CMessageArea& area, CMessage& request, RunningLog& log,
                         RequestProgress* progress) {
  const char* operation = FileOperationName(kind);
  // A kind without a name goes to FileOperation with empty strings, and its answer is returned.
  // The text is then not gathered and no target is shown.
  if (operation == nullptr) return FileOperation(kind, {}, {}, {}, log);
  // A delete has no destination directory.
  std::string text;
  std::array<std::string_view, 3> strings;
  // The length of the span is the number of strings the text must hold. With 3 for a delete, a
  // complete text of two strings would be refused as too short; strings[2] stays an empty view and
  // is handed on as such.
  std::span<std::string_view> used(strings.data(), kind == 'D' ? 2 : 3);
  if (!UnpackFileRequest(operation, area, request, text, used, log))
    return FileOperationUnpackingFailed;
  ShowTarget(progress, strings[0], strings[1]);
  return FileOperation(kind, strings[0], strings[1], strings[2], log);
}

// A negative `count` is an error code; 0 files is a success and gets the line with the time. The
// handlers return 0 either way, so SetOutcome is what lets EndRequest count the failure.
void TolvaneCore::LogFileOperationResult(const char* operationName, int count, std::time_t start) {
  // The name goes in as a value, not as part of the format, so that no
  // name can be read as a conversion.
  if (count < 0) {
    progress.SetOutcome(count);
    log.Log("File %s error %d", operationName, count);
    return;
  }
  Elapsed e = ElapsedSince(start);
  log.Log("File %s of %d files took %02d:%02d:%02d", operationName, count, e.hours, e.minutes,
          e.seconds);
}

// The clock starts before the text is gathered, so the time logged includes the wait for later
// pieces of the request.
std::int32_t TolvaneCore::CompressFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  int count = CompressFilesRequest(area, request, log, &progress);
  // The reply carries result 0 even after a failure; the code reaches the failure counters only
  // through this call.
  if (count < 0) progress.SetOutcome(count);
  Elapsed e = ElapsedSince(start);
  log.Log("File compress of %d files took %02d:%02d:%02d", count, e.hours, e.minutes, e.seconds);
  return 0;
}

std::int32_t TolvaneCore::UncompressFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  int count = UncompressFilesRequest(area, request, log, &progress);
  // A text that could not be unpacked arrives here as well, as UncompressUnpackingFailed, and is
  // logged a second time in this line.
  if (count < 0) {
    progress.SetOutcome(count);
    log.Log("File uncompress error %d", count);
    return 0;
  }
  Elapsed e = ElapsedSince(start);
  log.Log("File uncompress of %d files took %02d:%02d:%02d", count, e.hours, e.minutes,
          e.seconds);
  return 0;
}

std::int32_t TolvaneCore::MoveFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  // The move runs while the arguments are worked out, so it is over before the result is logged.
  // `start` must be taken in a statement of its own, ahead of this one.
  LogFileOperationResult("move", FileOperationRequest('M', area, request, log, &progress), start);
  return 0;
}

std::int32_t TolvaneCore::CopyFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  LogFileOperationResult("copy", FileOperationRequest('C', area, request, log, &progress), start);
  return 0;
}

std::int32_t TolvaneCore::DeleteFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  LogFileOperationResult("delete", FileOperationRequest('D', area, request, log, &progress), start);
  return 0;
}

}  // namespace tolvane
