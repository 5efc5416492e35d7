#include "shell/startbanner.h"

#include <unistd.h>

#include <cstdio>

namespace tolvane {

namespace {

LocalTime FromTm(const std::tm& t, long nanoseconds) {
  LocalTime out;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  out.milliseconds = static_cast<int>(nanoseconds / 1000000);
  return out;
}

}  // namespace

LocalTime ToLocalTime(const timespec& when) {
  std::tm local{};
  localtime_r(&when.tv_sec, &local);
  return FromTm(local, when.tv_nsec);
}

std::string FormatStartBanner(const timespec& start, int* differenceSeconds) {
  int processId = static_cast<int>(getpid());

  // The zone as it is now, read afresh; "???" and 0 when it cannot be had.
  std::tm localTm{};
  const char* zoneName = "???";
  int difference = 0;
  if (localtime_r(&start.tv_sec, &localTm) != nullptr) {
    if (localTm.tm_zone != nullptr) zoneName = localTm.tm_zone;
    difference = static_cast<int>(-localTm.tm_gmtoff / 60);
  }
  std::tm utcTm{};
  gmtime_r(&start.tv_sec, &utcTm);
  LocalTime local = FromTm(localTm, start.tv_nsec);
  LocalTime utc = FromTm(utcTm, start.tv_nsec);

  char line[256];
  std::snprintf(line, sizeof line,
                "Process ID=%d  UTC is %d-%d-%d  %02d:%02d:%02d.%03d; local time is "
                "%d-%d-%d  %02d:%02d:%02d.%03d %s (diff=%d min)",
                processId, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second,
                utc.milliseconds, local.year, local.month, local.day, local.hour, local.minute,
                local.second, local.milliseconds, zoneName, difference);
  if (differenceSeconds != nullptr) *differenceSeconds = difference * 60;
  return line;
}

}  // namespace tolvane
