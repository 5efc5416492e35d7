// The limits every network transfer works under, from the settings
// (platform/settings.h):
//
//   transfer_stall_seconds   no byte moved for this long fails the attempt
//                            with 28 (default 60, 1 to 86400)
//   transfer_connect_seconds the connection must be up within this long
//                            (default 30, 1 to 3600)
//   transfer_retries         a stalled or dropped attempt is tried again
//                            this many more times (default 3, 0 to 100)
//   bandwidth_limit          bytes per second, "off" by default
//
// A bandwidth is a number of bytes with an optional suffix k, M or G
// (KiB, MiB, GiB; a fraction such as 1.5M is allowed, b means bytes), or
// "off". "UP:DOWN" gives uploads and downloads limits of their own
// ("1M:off"). A timetable is blank-separated "HH:MM,BANDWIDTH" entries,
// each in force from its time of day until the next entry's, the last one
// until the first of the next day: "08:00,256k 18:00,off". A line
// "bandwidth_limit.NODE = ..." gives the node named NODE (as in the network
// list) a limit of its own in place of the station's.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
class Settings;
}

namespace tolvane::net {

inline constexpr int kDefaultStallSeconds = 60;
inline constexpr int kDefaultConnectSeconds = 30;
inline constexpr int kDefaultTransferRetries = 3;

// Bytes per second each way; 0 is no limit.
struct Bandwidth {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  bool operator==(const Bandwidth&) const = default;
};

class BandwidthSchedule {
 public:
  // "off" (or an empty text), one bandwidth, or a timetable. False, with
  // what is wrong in `problem`, when the text cannot be read.
  [[nodiscard]] static bool Parse(std::string_view text, BandwidthSchedule& schedule,
                                  std::string& problem);

  // The bandwidth in force at a minute of the day (0 to 1439).
  [[nodiscard]] Bandwidth At(int minuteOfDay) const;
  // The bandwidth in force at `when`, local time.
  [[nodiscard]] Bandwidth At(std::time_t when) const;
  // True when no entry limits anything.
  [[nodiscard]] bool Off() const;

 private:
  struct Entry {
    int minute;
    Bandwidth bandwidth;
  };
  std::vector<Entry> entries_;  // by minute; none: no limit
};

struct TransferLimits {
  int stallSeconds = kDefaultStallSeconds;
  int connectSeconds = kDefaultConnectSeconds;
  int retries = kDefaultTransferRetries;
  BandwidthSchedule bandwidth;
};

// The limits of a transfer with the node `nodeName`. A value that cannot be
// read keeps its default and is told in `problems` (one line each; the
// caller decides where they go).
[[nodiscard]] TransferLimits ReadTransferLimits(const Settings& settings,
                                                std::string_view nodeName,
                                                std::vector<std::string>& problems);

// The same for this process's settings; problems go to standard error.
[[nodiscard]] TransferLimits TransferLimitsFor(std::string_view nodeName);

}  // namespace tolvane::net
