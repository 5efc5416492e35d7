/*
 * Converts between timespec, FILETIME and the packed MS-DOS form, with timespec as the middle step
 * for both reading and setting a file's times. Seconds and fractions are converted separately, so
 * the shift between 1601 and 1970 touches whole seconds only.
 */
#include "platform/filetimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

namespace tolvane {

namespace {

constexpr std::int64_t IntervalsPerSecond = 10000000;

}  // namespace

FileTime FileTimeFromTimespec(const timespec& time) {
  // Seconds relative to 1601; negative ones clamp to 0.
  constexpr std::int64_t epochSeconds = FileTimeUnixEpoch / IntervalsPerSecond;
  std::int64_t seconds = static_cast<std::int64_t>(time.tv_sec);
  if (seconds < -epochSeconds) return 0;
  std::uint64_t since1601 = static_cast<std::uint64_t>(seconds + epochSeconds);
  // The 1 taken off the limit leaves room for a whole second, so adding the fraction below cannot
  // overflow.
  if (since1601 > std::numeric_limits<FileTime>::max() / IntervalsPerSecond - 1) {
    return std::numeric_limits<FileTime>::max();
  }
  return since1601 * IntervalsPerSecond + static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

timespec TimespecFromFileTime(FileTime time) {
  timespec result{};
  // Both terms are made signed before the subtraction, so times before 1970 come out negative: 0
  // gives -11644473600. The fraction is still counted forward from that second.
  std::int64_t seconds = static_cast<std::int64_t>(time / IntervalsPerSecond) -
                         static_cast<std::int64_t>(FileTimeUnixEpoch / IntervalsPerSecond);
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_nsec = static_cast<long>((time % IntervalsPerSecond) * 100);
  return result;
}

bool GetFileTimes(const std::string& path, FileTimes& times) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &info) != 0) {
    return false;
  }
  auto fromStatx = [](const statx_timestamp& stamp) {
    timespec time{};
    time.tv_sec = static_cast<time_t>(stamp.tv_sec);
    time.tv_nsec = static_cast<long>(stamp.tv_nsec);
    return FileTimeFromTimespec(time);
  };
  times.lastWrite = fromStatx(info.stx_mtime);
  times.lastAccess = fromStatx(info.stx_atime);
  // The kernel marks in stx_mask which fields it filled in. The fallback copies lastWrite, which
  // must therefore be set first.
  times.creation = (info.stx_mask & STATX_BTIME) ? fromStatx(info.stx_btime) : times.lastWrite;
  return true;
}

bool SetFileTimes(int fd, const FileTimes& times) {
  // futimens expects the access time first, then the modification time.
  timespec both[2] = {TimespecFromFileTime(times.lastAccess),
                      TimespecFromFileTime(times.lastWrite)};
  return futimens(fd, both) == 0;
}

std::uint32_t FileTimeToDosDateTime(FileTime time) {
  constexpr std::uint32_t earliest = (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00
  constexpr std::uint32_t latest =
      (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  time_t seconds = TimespecFromFileTime(time).tv_sec;
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return earliest;
  int year = local.tm_year + 1900;
  if (year < 1980) return earliest;
  if (year > 2107) return latest;
  std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                       (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) |
                       static_cast<std::uint32_t>(local.tm_mday);
  int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  std::uint32_t clock = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                        (static_cast<std::uint32_t>(local.tm_min) << 5) |
                        static_cast<std::uint32_t>(second / 2);
  // For 2024-05-06 07:08:10 local time the date is 44, 5, 6 packed as 22694 and the clock 7, 8, 5
  // packed as 14597. Odd seconds round down.
  return (date << 16) | clock;
}

}  // namespace tolvane
