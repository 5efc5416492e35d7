/*
 * Spreads a transfer over time so that it keeps to the scheduled rate, in bytes per second, where
 * 0 means no limit. Sent moves next_ forward by the time a block takes, and NextAt tells when the
 * following one may go.
 */
#include "net/pacer.h"

#include <algorithm>

namespace tolvane::net {
namespace {

constexpr auto kRereadEvery = std::chrono::seconds(1);
constexpr std::size_t kSmallestBlock = 4096;

}  // namespace

Pacer::Pacer(const BandwidthSchedule& schedule, TransferDirection direction,
             std::function<std::time_t()> wallClock)
    : schedule_(schedule), direction_(direction), wallClock_(std::move(wallClock)) {}

std::int64_t Pacer::Rate(Clock::time_point now) {
  if (!read_ || now - readAt_ >= kRereadEvery) {
    Bandwidth bandwidth = schedule_.Off() ? Bandwidth{} : schedule_.At(wallClock_());
    std::int64_t rate =
        direction_ == TransferDirection::Upload ? bandwidth.upload : bandwidth.download;
    // A new rate, or none, starts from now: what went before does not
    // carry a debt into it.
    if (rate != rate_) next_ = now;
    rate_ = rate;
    readAt_ = now;
    read_ = true;
  }
  return rate_;
}

Pacer::Clock::time_point Pacer::NextAt(Clock::time_point now) {
  if (Rate(now) == 0) return now;
  return std::max(next_, now);
}

void Pacer::Sent(std::size_t bytes, Clock::time_point now) {
  std::int64_t rate = Rate(now);
  if (rate == 0) return;
  auto takes = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rate)));
  // Idle time earns no credit, as counting starts at now at the earliest; 8000 bytes at 64000 per
  // second add 125 ms.
  next_ = std::max(next_, now) + std::chrono::duration_cast<Clock::duration>(takes);
}

std::size_t Pacer::BlockSize(std::size_t largest, Clock::time_point now) {
  std::int64_t rate = Rate(now);
  if (rate == 0) return largest;
  // About an eighth of a second per block: a rate of 64000 gives 8000, while 8000 gives 4096
  // rather than 1000.
  std::size_t even = static_cast<std::size_t>(std::max<std::int64_t>(rate / 8, kSmallestBlock));
  return std::min(largest, even);
}

}  // namespace tolvane::net
