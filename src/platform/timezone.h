// The system's time-zone information as the program uses it: the zone's
// name and the difference in minutes such that UTC = local time + difference
// (five hours west of UTC gives 300), read from localtime_r.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tolvane {

struct TimeZoneReading {
  std::string zoneName;            // "???" when the reading failed
  std::int32_t differenceMinutes;  // UTC = local + difference; 0 when it failed
  bool ok;
};

// Reads the zone in force at the given moment (daylight saving included).
TimeZoneReading ReadTimeZone(std::time_t when);

// Reads the zone in force now.
TimeZoneReading ReadTimeZone();

}  // namespace tolvane
