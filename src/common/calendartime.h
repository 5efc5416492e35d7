// A moment as a calendar shows it, to the millisecond: the start times of
// the process and of the log, and the parts of log file names.
#pragma once

#include <ctime>

namespace tolvane {

struct CalendarTime {
  int year = 0;   // 0: not set
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// The fields of a broken-down time (local or UTC, as `t` was made) and the
// milliseconds of `nanoseconds`.
inline CalendarTime ToCalendarTime(const std::tm& t, long nanoseconds = 0) {
  return CalendarTime{t.tm_year + 1900,
                      t.tm_mon + 1,
                      t.tm_mday,
                      t.tm_hour,
                      t.tm_min,
                      t.tm_sec,
                      static_cast<int>(nanoseconds / 1000000)};
}

}  // namespace tolvane
