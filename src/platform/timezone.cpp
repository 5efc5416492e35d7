/*
 * Derives the minutes to add to local time to reach UTC by negating localtime_r's seconds east of
 * UTC: -18000 gives 300, and 3600 gives -60.
 */
#include "platform/timezone.h"

namespace tolvane {

TimeZoneReading ReadTimeZone(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {"???", 0, false};
  TimeZoneReading reading;
  reading.zoneName = local.tm_zone != nullptr ? local.tm_zone : "???";
  reading.differenceMinutes = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
  reading.ok = true;
  return reading;
}

TimeZoneReading ReadTimeZone() {
  return ReadTimeZone(std::time(nullptr));
}

}  // namespace tolvane
