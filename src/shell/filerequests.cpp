// CompressFile, UncompressFile, MoveFile, CopyFile and DeleteFile: the file
// services timed and their outcome logged.
#include <ctime>
#include <string>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"
#include "shell/tolvanecore.h"

namespace tolvane {

namespace {

struct Elapsed {
  int hours, minutes, seconds;
};

Elapsed ElapsedSince(std::time_t start) {
  long s = static_cast<long>(std::time(nullptr) - start);
  if (s < 0) s = 0;
  return {static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60)};
}

}  // namespace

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

std::int32_t TolvaneCore::CompressFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  int count = CompressFiles(area, request, log);
  if (count < 0) progress.SetOutcome(count);
  Elapsed e = ElapsedSince(start);
  log.Log("File compress of %d files took %02d:%02d:%02d", count, e.hours, e.minutes, e.seconds);
  return 0;
}

std::int32_t TolvaneCore::UncompressFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  int count = UncompressFiles(area, request, log);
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
  LogFileOperationResult("move", FileOperation('M', area, request, log), start);
  return 0;
}

std::int32_t TolvaneCore::CopyFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  LogFileOperationResult("copy", FileOperation('C', area, request, log), start);
  return 0;
}

std::int32_t TolvaneCore::DeleteFile(CMessage& request) {
  std::time_t start = std::time(nullptr);
  LogFileOperationResult("delete", FileOperation('D', area, request, log), start);
  return 0;
}

}  // namespace tolvane
