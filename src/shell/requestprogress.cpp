#include "shell/requestprogress.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "messaging/message.h"

namespace tolvane {

template <std::size_t N>
void AtomicText<N>::Store(std::string_view text) {
  char buffer[N] = {};
  // An empty view may carry no pointer at all, which memcpy must not get.
  if (!text.empty()) std::memcpy(buffer, text.data(), std::min(text.size(), N - 1));
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint64_t word;
    std::memcpy(&word, buffer + i * 8, 8);
    words[i].store(word, std::memory_order_relaxed);
  }
}

template <std::size_t N>
std::string AtomicText<N>::Load() const {
  char buffer[N];
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint64_t word = words[i].load(std::memory_order_relaxed);
    std::memcpy(buffer + i * 8, &word, 8);
  }
  return std::string(buffer, strnlen(buffer, N - 1));
}

void RequestProgress::Begin(ProgressUnit newUnit, std::int64_t newTotal) {
  unit.store(static_cast<std::uint8_t>(newUnit), std::memory_order_relaxed);
  // Any negative total becomes -1, the mark for an unknown size, for which no time left is worked
  // out.
  total.store(newTotal < 0 ? -1 : newTotal, std::memory_order_relaxed);
  done.store(0, std::memory_order_relaxed);
  begun.store(true, std::memory_order_relaxed);
  // The release makes the values stored above visible to a reader that loads the new generation
  // with acquire. A changed generation also makes ProgressRate drop its samples.
  generation.fetch_add(1, std::memory_order_release);
}

void RequestProgress::Done(std::int64_t amount) {
  done.store(amount, std::memory_order_relaxed);
}

void RequestProgress::Retrying(int retry) {
  retries.store(retry, std::memory_order_relaxed);
}

void RequestProgress::StartRequest(std::int32_t newOp, std::int32_t newSerial,
                                   std::int32_t newSender, std::string_view newOpName,
                                   std::string_view newSenderName) {
  std::uint32_t start = sequence.load(std::memory_order_relaxed) + 1;
  sequence.store(start, std::memory_order_relaxed);
  // Keeps the stores below from being seen ahead of the odd number. With `sequence` at 6 it goes
  // to 7 here and to 8 at the end; a reader that meets 7, or 6 before and 8 after, reads again.
  std::atomic_thread_fence(std::memory_order_release);
  working.store(true, std::memory_order_relaxed);
  op.store(newOp, std::memory_order_relaxed);
  serial.store(newSerial, std::memory_order_relaxed);
  sender.store(newSender, std::memory_order_relaxed);
  startedMs.store(StatusTimeNow(), std::memory_order_relaxed);
  opName.Store(newOpName);
  senderName.Store(newSenderName);
  node.Store({});
  file.Store({});
  begun.store(false, std::memory_order_relaxed);
  done.store(0, std::memory_order_relaxed);
  total.store(-1, std::memory_order_relaxed);
  retries.store(0, std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
  sequence.store(start + 1, std::memory_order_release);
  outcome = 0;
}

// Uses the same bracket as StartRequest, so a reader cannot pair the new file with the old node.
void RequestProgress::SetTarget(std::string_view newFile, std::string_view newNode) {
  std::uint32_t start = sequence.load(std::memory_order_relaxed) + 1;
  sequence.store(start, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  file.Store(newFile);
  node.Store(newNode);
  sequence.store(start + 1, std::memory_order_release);
}

void RequestProgress::SetOutcome(std::int32_t code) {
  outcome = code;
}

void RequestProgress::EndRequest(std::int32_t result) {
  const std::int32_t endedOp = op.load(std::memory_order_relaxed);
  auto increment = [](std::atomic<std::uint64_t>& counter, std::uint64_t by) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  };
  increment(requests[CountedOpIndex(endedOp)], 1);

  // An outcome set by the handler goes before its result: result 0 with outcome -11 is counted as
  // failure -11.
  const std::int32_t code = outcome != 0 ? outcome : result;
  if (code != 0) {
    std::uint32_t used = failureCodesUsed.load(std::memory_order_relaxed);
    std::uint32_t slot = 0;
    while (slot < used && failureCodes[slot].load(std::memory_order_relaxed) != code) ++slot;
    // Each code gets a slot at its first appearance: -1, -11, -1 leave slot 0 with a count of 2
    // and slot 1 with 1. Once all slots are taken, new codes go to otherFailures together.
    if (slot < used) {
      increment(failureCounts[slot], 1);
    } else if (used < FailureSlots) {
      failureCodes[used].store(code, std::memory_order_relaxed);
      failureCounts[used].store(1, std::memory_order_relaxed);
      // Raised only after the slot is filled, with release, so that Counters, which loads it with
      // acquire, does not read an empty slot.
      failureCodesUsed.store(used + 1, std::memory_order_release);
    } else {
      increment(otherFailures, 1);
    }
  }

  // What went across, whatever the outcome.
  if (begun.load(std::memory_order_relaxed) &&
      unit.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(ProgressUnit::Bytes)) {
    // A negative amount would become a huge number in the unsigned counter.
    std::int64_t moved = std::max<std::int64_t>(0, done.load(std::memory_order_relaxed));
    if (endedOp == OpSendFile) increment(bytesSent, static_cast<std::uint64_t>(moved));
    if (endedOp == OpFetchFile) increment(bytesReceived, static_cast<std::uint64_t>(moved));
  }

  std::uint32_t start = sequence.load(std::memory_order_relaxed) + 1;
  sequence.store(start, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  working.store(false, std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
  sequence.store(start + 1, std::memory_order_release);
  outcome = 0;
}

RequestStatus RequestProgress::Snapshot() const {
  RequestStatus status;
  for (;;) {
    std::uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      sched_yield();
      continue;
    }
    status.working = working.load(std::memory_order_relaxed);
    status.op = op.load(std::memory_order_relaxed);
    status.serial = serial.load(std::memory_order_relaxed);
    status.sender = sender.load(std::memory_order_relaxed);
    status.startedMs = startedMs.load(std::memory_order_relaxed);
    status.opName = opName.Load();
    status.senderName = senderName.Load();
    status.node = node.Load();
    status.file = file.Load();
    // Keeps the reads above from slipping behind the second look at `sequence`, which would make
    // the comparison worthless.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) break;
  }
  // These are read outside the checked part, so `done` and `total` can come from slightly
  // different moments.
  status.begun = begun.load(std::memory_order_relaxed);
  status.unit = static_cast<ProgressUnit>(unit.load(std::memory_order_relaxed));
  status.done = done.load(std::memory_order_relaxed);
  status.total = total.load(std::memory_order_relaxed);
  status.retries = retries.load(std::memory_order_relaxed);
  // After EndRequest the old names and numbers are still stored; this keeps them from showing
  // while nothing is in hand.
  if (!status.working) status = RequestStatus();
  return status;
}

RequestCounters RequestProgress::Counters() const {
  RequestCounters counters;
  for (std::size_t i = 0; i < CountedOps; ++i)
    counters.requests[i] = requests[i].load(std::memory_order_relaxed);
  std::uint32_t used = failureCodesUsed.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < used; ++i)
    counters.failures.emplace_back(failureCodes[i].load(std::memory_order_relaxed),
                                   failureCounts[i].load(std::memory_order_relaxed));
  std::sort(counters.failures.begin(), counters.failures.end());
  counters.otherFailures = otherFailures.load(std::memory_order_relaxed);
  counters.bytesSent = bytesSent.load(std::memory_order_relaxed);
  counters.bytesReceived = bytesReceived.load(std::memory_order_relaxed);
  return counters;
}

void ProgressRate::Update(RequestStatus& status, std::uint64_t generationNow,
                          Clock::time_point now) {
  status.rate = -1;
  status.secondsLeft = -1;
  if (!status.working || !status.begun) {
    samples.clear();
    sampledGeneration = generationNow;
    return;
  }
  // `done` going backwards means the work began anew; the old samples would give a negative rate.
  if (generationNow != sampledGeneration ||
      (!samples.empty() && status.done < samples.back().done)) {
    samples.clear();
    sampledGeneration = generationNow;
  }
  samples.push_back({now, status.done});
  while (samples.size() > 2 && now - samples[1].when >= Window) samples.pop_front();

  // The first sample is now the newest one that is at least Window old, if there is one. Were
  // Window 10 seconds, samples at 0, 4, 9 and 15 would lose the one at 0, and the span would be
  // 11.
  const Sample& first = samples.front();
  double span = std::chrono::duration<double>(now - first.when).count();
  // Under half a second the rate stays -1, which also rules out a division by zero.
  if (samples.size() >= 2 && span >= 0.5)
    status.rate = static_cast<double>(status.done - first.done) / span;
  // With 400 of 1000 done at 250 a second, 600 / 250 = 2.4 is rounded up to 3 seconds. Finished
  // work shows 0 even when no rate is known.
  if (status.total >= 0 && status.done >= status.total)
    status.secondsLeft = 0;
  else if (status.total >= 0 && status.rate > 0)
    status.secondsLeft = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(status.total - status.done) / status.rate));
}

}  // namespace tolvane
