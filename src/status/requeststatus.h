// The request in hand as everyone outside the request thread sees it: what
// it is, for whom, on what, how far it has come and how fast; between
// requests, how many wait. The window, the service manager's status line
// and the station's status record all show this one view, in the words of
// StatusSummary.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"

namespace tolvane {

// Requests are counted by operation code from this one on; codes outside
// Tolvane's block share the last counter.
inline constexpr std::int32_t CountedFirstOp = 67;
inline constexpr std::size_t CountedOps = 16;  // 67 to 81, and "other"

struct RequestStatus {
  bool working = false;  // a request is in hand
  std::int32_t op = 0;
  std::int32_t serial = 0;
  std::int32_t sender = -1;
  std::string opName;      // "SendFile"
  std::string senderName;  // "Drovan"
  // What the request works on and the remote node, as its handler split
  // the text; empty until the handler has said.
  std::string file;
  std::string node;
  bool begun = false;  // the work has said its unit (and size)
  ProgressUnit unit = ProgressUnit::Bytes;
  std::int64_t done = 0;
  std::int64_t total = -1;  // -1: not known
  std::int32_t retries = 0;
  double rate = -1;               // units a second; negative: not known yet
  std::int64_t secondsLeft = -1;  // -1: not known
  std::int64_t startedMs = 0;     // when the request was taken, ms since 1970 UTC
  std::int32_t waiting = -1;      // requests waiting in the queue; -1: not known
};

// Counters since Tolvane started. A failure is a request whose handler
// logged an error code (or, logging none, answered with a code other than
// 0), counted under that code.
struct RequestCounters {
  std::array<std::uint64_t, CountedOps> requests{};              // by operation code - 67
  std::vector<std::pair<std::int32_t, std::uint64_t>> failures;  // by code, ascending
  std::uint64_t otherFailures = 0;                               // codes beyond the kept table
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
};

// The time now as the status keeps its times: ms since 1970 UTC.
inline std::int64_t StatusTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The counter index of an operation code.
inline std::size_t CountedOpIndex(std::int32_t op) {
  std::int64_t index = static_cast<std::int64_t>(op) - CountedFirstOp;
  return index >= 0 && index < static_cast<std::int64_t>(CountedOps) - 1
             ? static_cast<std::size_t>(index)
             : CountedOps - 1;
}

// The one-line summary: "SendFile serial 112 from Drovan: /data/out/f.fit
// to archive, 1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s, 0:22 left, 1 request
// waiting", or "idle, 2 requests waiting".
std::string StatusSummary(const RequestStatus& status);

// The parts of the summary, for a front end that lays them out itself.
// "SendFile serial 112 from Drovan: /data/out/f.fit to archive"
std::string RequestText(const RequestStatus& status);
// "1.2 GiB of 3.0 GiB (40%)", "120 of 400 files (30%)", "12 files",
// "starting"
std::string AmountText(const RequestStatus& status);
// "85.3 MiB/s, 0:22 left" (and ", retry 2"); empty when nothing is known.
std::string RateText(const RequestStatus& status);
// Where the request in hand stands: the amount, the rate and the requests
// waiting behind it, "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s, 0:22 left, 2
// requests waiting"; the summary after its RequestText.
std::string ProgressLine(const RequestStatus& status);

// 1536 -> "1.5 KiB"; below 1 KiB "N bytes".
std::string ByteAmountText(std::int64_t bytes);
// 83 -> "1:23", 3723 -> "1:02:03".
std::string DurationText(std::int64_t seconds);

}  // namespace tolvane
