// Paces a transfer's own requests to the bandwidth limit in force
// (net/transferlimits.h): each block may go once the blocks before it have
// had their time at the rate, so that over any stretch the transfer moves
// no more than the rate allows (and one block). The rate is read again from
// the schedule as time passes, so a timetable's change takes effect within
// a second, also in the middle of a transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

#include "net/transferlimits.h"
#include "net/transfersize.h"

namespace tolvane::net {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `wallClock` gives the time of day the timetable is read at (tests give
  // their own).
  Pacer(
      const BandwidthSchedule& schedule, TransferDirection direction,
      std::function<std::time_t()> wallClock = [] { return std::time(nullptr); });

  // The bytes a second in force now; 0 when nothing is limited.
  std::int64_t Rate(Clock::time_point now);
  // When the next block may go: `now` or earlier when it may go at once.
  Clock::time_point NextAt(Clock::time_point now);
  // Counts a block that goes now.
  void Sent(std::size_t bytes, Clock::time_point now);
  // A block size that keeps the pace even (about an eighth of a second at
  // the rate, at least 4 KiB), at most `largest`.
  std::size_t BlockSize(std::size_t largest, Clock::time_point now);

 private:
  const BandwidthSchedule& schedule_;
  TransferDirection direction_;
  std::function<std::time_t()> wallClock_;
  std::int64_t rate_ = 0;
  Clock::time_point readAt_{};  // when the rate was last read from the schedule
  bool read_ = false;
  Clock::time_point next_{};  // when the link is free again at the rate
};

}  // namespace tolvane::net
