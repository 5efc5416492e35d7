// The station's status record: a small named shared-memory object beside
// the message area ("/<prefix>TolvaneStatus", mode 0600) in which Tolvane
// keeps the request in hand, its progress and the counters since start, a
// few times a second, for `yarrowby status` and monitoring scripts. It
// leaves the message area's layout alone. Tolvane writes it under a
// sequence counter (odd while a write is under way); readers copy it and
// take the copy when the counter was even and unchanged, so nobody waits
// for anybody. Tolvane removes it when it ends the EXIT way; one that died
// leaves its last record, whose process id then names no running Tolvane.
#pragma once

#include <cstdint>
#include <string>

#include "platform/namedobject.h"
#include "status/requeststatus.h"

namespace tolvane {

inline constexpr const char* StatusRecordName = "TolvaneStatus";
inline constexpr std::uint32_t StatusRecordMagic = 0x54535654;  // "TVST" little-endian
inline constexpr std::uint32_t StatusRecordVersion = 1;
inline constexpr std::size_t StatusFailureSlots = 32;

// The record's bytes, little-endian, every field at its natural alignment.
// Texts are NUL-ended; one that did not fit is cut.
struct StatusRecord {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t size;      // sizeof(StatusRecord)
  std::uint32_t sequence;  // odd while Tolvane writes
  std::int32_t pid;
  std::int32_t working;  // 1 while a request is in hand
  std::int32_t waiting;  // requests waiting in Tolvane's queue, -1 not known
  std::int32_t reserved0;
  std::int64_t startedAt;  // Tolvane's start, ms since 1970 UTC
  std::int64_t updatedAt;  // this write, ms since 1970 UTC
  // The request in hand.
  std::int32_t op;
  std::int32_t serial;
  std::int32_t sender;
  std::int32_t unit;  // -1 not begun, 0 bytes, 1 files
  std::int32_t retries;
  std::int32_t reserved1;
  std::int64_t done;
  std::int64_t total;             // -1 not known
  std::int64_t requestStartedAt;  // ms since 1970 UTC
  double rate;                    // units a second, negative not known
  std::int64_t secondsLeft;       // -1 not known
  char opName[32];
  char senderName[32];
  char node[128];
  char file[528];
  char summary[768];
  // Since start.
  std::uint64_t requests[CountedOps];  // by operation code - 67; the last: other codes
  std::uint64_t bytesSent;
  std::uint64_t bytesReceived;
  std::uint64_t otherFailures;
  std::uint32_t failureCount;  // used entries of failures
  std::uint32_t reserved2;
  struct Failure {
    std::int32_t code;
    std::uint32_t reserved;
    std::uint64_t count;
  } failures[StatusFailureSlots];
};
static_assert(sizeof(StatusRecord) == 2272);
static_assert(offsetof(StatusRecord, op) == 48);
static_assert(offsetof(StatusRecord, rate) == 96);
static_assert(offsetof(StatusRecord, requests) == 1600);

// What a reader took from the record.
struct StatusRecordCopy {
  std::int32_t pid = 0;
  std::int64_t startedAt = 0;
  std::int64_t updatedAt = 0;
  RequestStatus request;
  RequestCounters counters;
  std::string summary;
};

class StatusRecordWriter {
 public:
  StatusRecordWriter() = default;
  StatusRecordWriter(const StatusRecordWriter&) = delete;
  StatusRecordWriter& operator=(const StatusRecordWriter&) = delete;

  // Creates the record, or takes over the one an earlier Tolvane left, for
  // this process. False when it cannot be had (the status then goes
  // nowhere; the work is not concerned).
  [[nodiscard]] bool Open(std::int64_t startedAtMs);
  bool IsOpen() const { return mapping.mapped(); }
  void Write(const RequestStatus& request, const RequestCounters& counters,
             const std::string& summary, std::int64_t nowMs);
  // Unmaps and removes the record.
  void Remove();

 private:
  SharedMemoryMapping mapping;
  std::int64_t startedAt = 0;
};

enum class StatusRecordRead {
  Ok,
  Missing,     // no record: Tolvane has not run, or ended the EXIT way
  Unreadable,  // not a record of this layout
  Busy,        // always being written while we looked
};

// Reads the record of the current namespace.
StatusRecordRead ReadStatusRecord(StatusRecordCopy& copy);

}  // namespace tolvane
