// The third line of the start-up listing: process id, the start time in UTC
// and in local time, the zone's name and its difference from UTC.
#pragma once

#include <ctime>
#include <string>

namespace tolvane {

// A local date and time to the millisecond, as the window keeps
// pgmStartTime.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// The moment of `when` as the local calendar shows it.
LocalTime ToLocalTime(const timespec& when);

// "Process ID=%d  UTC is %d-%d-%d  %02d:%02d:%02d.%03d; local time is
// %d-%d-%d  %02d:%02d:%02d.%03d %s (diff=%d min)" for the moment `start`.
// The difference is in minutes with UTC = local + difference; it is also
// given back times 60 through `differenceSeconds` when asked for.
std::string FormatStartBanner(const timespec& start, int* differenceSeconds = nullptr);

}  // namespace tolvane
