/*
 * Publishes the request's status and the counters in a shared memory record that other processes
 * copy without taking a lock. The writer makes the sequence counter odd, changes the fields and
 * makes it even again; a reader copies the whole record and keeps the copy only if the counter was
 * even before and unchanged after. Open has to succeed before Write has any effect. The counter is
 * advanced by a separate load and store, so the scheme holds for one writer at a time.
 */
#include "status/statusrecord.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tolvane {

namespace {

// Keeps at most N - 1 bytes and zeroes the rest, so the field ends in a NUL and no tail of an
// earlier, longer text stays behind. In a field of 8 bytes, "SendFile" would become "SendFil".
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

// The length is bounded by N, so a field without a NUL is not read past its end.
template <std::size_t N>
std::string TextOf(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::atomic_ref<std::uint32_t> Sequence(StatusRecord& record) {
  return std::atomic_ref<std::uint32_t>(record.sequence);
}

// The payload's fields from the views of the request and the counters.
void Fill(StatusRecord& record, const RequestStatus& request, const RequestCounters& counters,
          const std::string& summary) {
  record.working = request.working ? 1 : 0;
  record.waiting = request.waiting;
  record.op = request.op;
  record.serial = request.serial;
  record.sender = request.sender;
  // Two facts share this field: -1 means the work has not begun, 0 bytes and 1 files. Take gets
  // begun back from the sign.
  record.unit = !request.begun ? -1 : request.unit == ProgressUnit::Bytes ? 0 : 1;
  record.retries = request.retries;
  record.done = request.done;
  record.total = request.total;
  record.requestStartedAt = request.startedMs;
  record.rate = request.rate;
  record.secondsLeft = request.secondsLeft;
  CopyText(record.opName, request.opName);
  CopyText(record.senderName, request.senderName);
  CopyText(record.node, request.node);
  CopyText(record.file, request.file);
  CopyText(record.summary, summary);
  std::copy(counters.requests.begin(), counters.requests.end(), record.requests);
  record.bytesSent = counters.bytesSent;
  record.bytesReceived = counters.bytesReceived;
  record.otherFailures = counters.otherFailures;
  std::size_t kept = std::min(counters.failures.size(), StatusFailureSlots);
  for (std::size_t i = 0; i < kept; ++i) {
    record.failures[i] = {counters.failures[i].first, 0, counters.failures[i].second};
  }
  // Failures that find no slot are added to the sum set above, so the total stays right though
  // their codes are lost: with 4 there already and counts 3 and 2 left over, it becomes 9.
  for (std::size_t i = kept; i < counters.failures.size(); ++i)
    record.otherFailures += counters.failures[i].second;
  record.failureCount = static_cast<std::uint32_t>(kept);
}

// The copy's fields from a consistent copy of the record.
void Take(const StatusRecord& record, StatusRecordCopy& copy) {
  copy.pid = record.pid;
  copy.startedAt = record.startedAt;
  copy.updatedAt = record.updatedAt;
  RequestStatus& request = copy.request;
  request.working = record.working != 0;
  request.waiting = record.waiting;
  request.op = record.op;
  request.serial = record.serial;
  request.sender = record.sender;
  request.begun = record.unit >= 0;
  request.unit = record.unit == 1 ? ProgressUnit::Files : ProgressUnit::Bytes;
  request.retries = record.retries;
  request.done = record.done;
  request.total = record.total;
  request.startedMs = record.requestStartedAt;
  request.rate = record.rate;
  request.secondsLeft = record.secondsLeft;
  request.opName = TextOf(record.opName);
  request.senderName = TextOf(record.senderName);
  request.node = TextOf(record.node);
  request.file = TextOf(record.file);
  copy.summary = TextOf(record.summary);
  RequestCounters& counters = copy.counters;
  std::copy(std::begin(record.requests), std::end(record.requests), counters.requests.begin());
  counters.bytesSent = record.bytesSent;
  counters.bytesReceived = record.bytesReceived;
  counters.otherFailures = record.otherFailures;
  // The caller's copy may hold an earlier reading, and the loop below only appends.
  counters.failures.clear();
  // The count comes from shared memory, so it is held to the array's size before it is used as a
  // bound.
  std::uint32_t used = std::min<std::uint32_t>(record.failureCount, StatusFailureSlots);
  for (std::uint32_t i = 0; i < used; ++i)
    counters.failures.emplace_back(record.failures[i].code, record.failures[i].count);
}

}  // namespace

bool StatusRecordWriter::Open(std::int64_t startedAtMs) {
  startedAt = startedAtMs;
  if (mapping.OpenOrCreate(SharedMemoryName(StatusRecordName), sizeof(StatusRecord)) !=
      SharedMemoryMapping::OpenResult::Ok)
    return false;
  auto* record = static_cast<StatusRecord*>(mapping.data());
  // A record left by an earlier Tolvane is taken over whole: readers see an
  // odd counter until it holds this process's first state.
  std::atomic_ref<std::uint32_t> sequence = Sequence(*record);
  // Setting the lowest bit gives an odd value whether the last writer finished or stopped midway:
  // 6 becomes 7, and 7 stays 7. The closing store of start + 1 then makes it 8 in both cases.
  std::uint32_t start = sequence.load(std::memory_order_relaxed) | 1u;
  sequence.store(start, std::memory_order_relaxed);
  // Orders the odd counter before the field writes below: a reader that copies any of them finds
  // the counter changed when it checks again.
  std::atomic_thread_fence(std::memory_order_release);
  std::memset(reinterpret_cast<char*>(record) + offsetof(StatusRecord, pid), 0,
              sizeof(StatusRecord) - offsetof(StatusRecord, pid));
  record->magic = StatusRecordMagic;
  record->version = StatusRecordVersion;
  record->size = sizeof(StatusRecord);
  record->pid = static_cast<std::int32_t>(getpid());
  record->startedAt = startedAt;
  record->updatedAt = startedAt;
  // Zero would be a real value in these fields, such as no request waiting or a size of nothing,
  // so unknown is set explicitly after the clearing.
  record->waiting = -1;
  record->unit = -1;
  record->total = -1;
  record->rate = -1;
  record->secondsLeft = -1;
  // The release order makes the fields visible to a reader that sees this even value.
  sequence.store(start + 1, std::memory_order_release);
  return true;
}

void StatusRecordWriter::Write(const RequestStatus& request, const RequestCounters& counters,
                               const std::string& summary, std::int64_t nowMs) {
  // Without a mapping the status is dropped silently, so a failed Open does not have to stop the
  // caller.
  if (!mapping.mapped()) return;
  auto* record = static_cast<StatusRecord*>(mapping.data());
  std::atomic_ref<std::uint32_t> sequence = Sequence(*record);
  std::uint32_t start = sequence.load(std::memory_order_relaxed) | 1u;
  sequence.store(start, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  Fill(*record, request, counters, summary);
  record->updatedAt = nowMs;
  sequence.store(start + 1, std::memory_order_release);
}

void StatusRecordWriter::Remove() {
  if (!mapping.mapped()) return;
  mapping = SharedMemoryMapping();
  SharedMemoryMapping::Remove(SharedMemoryName(StatusRecordName));
}

StatusRecordRead ReadStatusRecord(StatusRecordCopy& copy) {
  SharedMemoryMapping mapping;
  switch (mapping.OpenExisting(SharedMemoryName(StatusRecordName), sizeof(StatusRecord))) {
    case SharedMemoryMapping::OpenResult::Ok:
      break;
    case SharedMemoryMapping::OpenResult::NotFound:
      return StatusRecordRead::Missing;
    default:
      return StatusRecordRead::Unreadable;
  }
  auto* shared = static_cast<StatusRecord*>(mapping.data());
  std::atomic_ref<std::uint32_t> sequence = Sequence(*shared);
  // A writer holds the counter odd for a few microseconds; one that died
  // in the middle leaves it odd for good.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Pairs with the writer's closing release store, so the copy below holds at least the state
    // that this even value announced.
    std::uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      sched_yield();
      continue;
    }
    StatusRecord local;
    std::memcpy(&local, shared, sizeof local);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed counter means that the copy may mix two states, so it is thrown away and the next
    // attempt starts afresh.
    if (sequence.load(std::memory_order_relaxed) != before) continue;
    // Checked on the consistent copy and before Take, so a record of another layout is refused and
    // the caller's copy stays untouched.
    if (local.magic != StatusRecordMagic || local.version != StatusRecordVersion ||
        local.size != sizeof(StatusRecord))
      return StatusRecordRead::Unreadable;
    Take(local, copy);
    return StatusRecordRead::Ok;
  }
  // The attempts are limited, so a counter that stays odd ends in Busy instead of holding the
  // reader for ever.
  return StatusRecordRead::Busy;
}

}  // namespace tolvane
