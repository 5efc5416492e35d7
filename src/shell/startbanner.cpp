/*
 * Formats one moment twice, as UTC and as local time, together with the process id and the zone.
 * Both conversions start from the same seconds and share the nanoseconds, so the two times differ
 * by the zone alone.
 */
#include "shell/startbanner.h"

#include <unistd.h>

#include <cstdio>

namespace tolvane {

std::string FormatStartBanner(const timespec& start, int* differenceSeconds) {
  int processId = static_cast<int>(getpid());

  // The zone as it is now, read afresh; "???" and 0 when it cannot be had.
  std::tm localTm{};
  const char* zoneName = "???";
  int difference = 0;
  if (localtime_r(&start.tv_sec, &localTm) != nullptr) {
    if (localTm.tm_zone != nullptr) zoneName = localTm.tm_zone;
    // tm_gmtoff counts seconds east of UTC, hence the sign change: two hours east is 7200, which
    // gives -120 minutes here and -7200 seconds for the caller.
    difference = static_cast<int>(-localTm.tm_gmtoff / 60);
  }
  std::tm utcTm{};
  gmtime_r(&start.tv_sec, &utcTm);
  CalendarTime local = ToCalendarTime(localTm, start.tv_nsec);
  CalendarTime utc = ToCalendarTime(utcTm, start.tv_nsec);

  char line[256];
  std::snprintf(line, sizeof line,
                "Process ID=%d  UTC is %d-%d-%d  %02d:%02d:%02d.%03d; local time is "
                "%d-%d-%d  %02d:%02d:%02d.%03d %s (diff=%d min)",
                processId, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second,
                utc.milliseconds, local.year, local.month, local.day, local.hour, local.minute,
                local.second, local.milliseconds, zoneName, difference);
  // Made from the whole minutes, so seconds in a zone's offset are lost here too.
  if (differenceSeconds != nullptr) *differenceSeconds = difference * 60;
  return line;
}

}  // namespace tolvane
