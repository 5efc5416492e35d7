// The third line of the start-up listing: process id, the start time in UTC
// and in local time, the zone's name and its difference from UTC.
#pragma once

#include <ctime>
#include <string>

#include "common/calendartime.h"

namespace tolvane {

// "Process ID=%d  UTC is %d-%d-%d  %02d:%02d:%02d.%03d; local time is
// %d-%d-%d  %02d:%02d:%02d.%03d %s (diff=%d min)" for the moment `start`.
// The difference is in minutes with UTC = local + difference; it is also
// given back times 60 through `differenceSeconds` when asked for.
std::string FormatStartBanner(const timespec& start, int* differenceSeconds = nullptr);

}  // namespace tolvane
