// File times in the Windows form that zip archives carry: FILETIME counts
// 100-nanosecond intervals since 1601-01-01 UTC. Reading them from a file,
// setting them on an open file, and the MS-DOS date and time of a zip
// member.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tolvane {

using FileTime = std::uint64_t;

// 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
inline constexpr FileTime FileTimeUnixEpoch = 116444736000000000ULL;

struct FileTimes {
  FileTime creation = 0;  // the birth time where the file system keeps one, else last write
  FileTime lastAccess = 0;
  FileTime lastWrite = 0;
};

// Times before 1601 become 0; times past the range of FILETIME saturate.
FileTime FileTimeFromTimespec(const timespec& time);
timespec TimespecFromFileTime(FileTime time);

// The times of the file at `path` (symbolic links followed). False with
// errno set when it cannot be examined.
[[nodiscard]] bool GetFileTimes(const std::string& path, FileTimes& times);

// Sets the last-access and last-write times of an open file. Linux keeps
// no settable birth time, so `creation` is not restored. False with errno
// set on failure.
[[nodiscard]] bool SetFileTimes(int fd, const FileTimes& times);

// The local last-write time in MS-DOS form: date in the high 16 bits
// (years since 1980, month, day), time in the low 16 bits (hours, minutes,
// seconds / 2). Times before 1980 give 1980-01-01 00:00:00, times after
// 2107 give 2107-12-31 23:59:58, the range the form can hold.
std::uint32_t FileTimeToDosDateTime(FileTime time);

}  // namespace tolvane
