// The one progress state of the request in hand. The request thread says
// which request it takes and what it works on; the services report how far
// they have come through common/progress.h, from any thread. Everything is
// kept in atomics (the request's texts under a sequence counter), so a
// report costs a few stores and never waits, and readers on other threads
// (the window, the status publisher) take a snapshot without stopping the
// work. Rates and time left are worked out on the readers' side by
// ProgressRate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "common/progress.h"
#include "status/requeststatus.h"

namespace tolvane {

// A text of at most N - 1 bytes kept in atomic words, so that a reader may
// copy it while the writer changes it (the sequence counter tells).
template <std::size_t N>
class AtomicText {
  static_assert(N % 8 == 0);

 public:
  void Store(std::string_view text);
  std::string Load() const;

 private:
  std::array<std::atomic<std::uint64_t>, N / 8> words{};
};

class RequestProgress final : public ProgressReport {
 public:
  // Texts longer than these are cut in the view.
  static constexpr std::size_t NameCapacity = 32;
  static constexpr std::size_t NodeCapacity = 128;
  static constexpr std::size_t FileCapacity = 528;
  static constexpr std::size_t FailureSlots = 32;

  // From the services, on any thread.
  void Begin(ProgressUnit unit, std::int64_t total) override;
  void Done(std::int64_t done) override;
  void Retrying(int retry) override;

  // From the request thread: a request was taken; what it works on (as the
  // handler split its text; the node empty for local work); the error
  // code its handler logged; and its end with the operation's result,
  // which counts it.
  void StartRequest(std::int32_t op, std::int32_t serial, std::int32_t sender,
                    std::string_view opName, std::string_view senderName);
  void SetTarget(std::string_view file, std::string_view node);
  void SetOutcome(std::int32_t code);
  void EndRequest(std::int32_t result);

  // From any thread. `waiting`, `rate` and `secondsLeft` are left unknown.
  RequestStatus Snapshot() const;
  RequestCounters Counters() const;
  // Changes whenever what is done may start again from 0 (a new request, a
  // Begin), so that a rate is not taken across it.
  std::uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

 private:
  // The request's identity, written under `sequence` by the request thread.
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<bool> working{false};
  std::atomic<std::int32_t> op{0};
  std::atomic<std::int32_t> serial{0};
  std::atomic<std::int32_t> sender{-1};
  std::atomic<std::int64_t> startedMs{0};
  AtomicText<NameCapacity> opName;
  AtomicText<NameCapacity> senderName;
  AtomicText<NodeCapacity> node;
  AtomicText<FileCapacity> file;

  // The work's progress: single stores from any thread.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> begun{false};
  std::atomic<std::uint8_t> unit{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{-1};
  std::atomic<std::int32_t> retries{0};

  // The request thread's own until EndRequest.
  std::int32_t outcome = 0;

  // Counters since start, written by the request thread only.
  std::array<std::atomic<std::uint64_t>, CountedOps> requests{};
  std::array<std::atomic<std::int32_t>, FailureSlots> failureCodes{};
  std::array<std::atomic<std::uint64_t>, FailureSlots> failureCounts{};
  std::atomic<std::uint32_t> failureCodesUsed{0};
  std::atomic<std::uint64_t> otherFailures{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> bytesReceived{0};
};

// The rate and time left of a request, from snapshots taken a few times a
// second: the amount done over the last few seconds, so that a stall shows
// as a falling rate and a new request or a Begin starts afresh.
class ProgressRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds Window{5000};

  // Fills `status.rate` and `status.secondsLeft` from the samples so far
  // and this one.
  void Update(RequestStatus& status, std::uint64_t generation, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point when;
    std::int64_t done;
  };
  std::deque<Sample> samples;
  std::uint64_t sampledGeneration = ~std::uint64_t{0};
};

}  // namespace tolvane
