/*
 * Reports what Tolvane is doing, as short text or as one JSON document, from the status record
 * that Tolvane leaves behind. Each report reads the record once into a copy and asks the system
 * whether the process that wrote it still lives, so all its figures come from the same reading.
 * The copy counts only when the read result is Ok; otherwise a sentence about the problem takes
 * its place. The JSON report also lists the message queues, from the header and depths its caller
 * passes in.
 */
#include "tolvanestatus.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "status/statusrecord.h"
#include "yarrowby/yarrowby.hpp"

namespace tolvane {

namespace {

using nlohmann::ordered_json;

// What the record says of the Tolvane that wrote it.
struct TolvaneRecord {
  // Until a read succeeds, the result is Missing and running is false, so an unfilled copy never
  // passes for a living Tolvane.
  StatusRecordRead read = StatusRecordRead::Missing;
  StatusRecordCopy copy;
  bool running = false;  // its process still lives
};

TolvaneRecord ReadTolvane() {
  TolvaneRecord tolvane;
  tolvane.read = ReadStatusRecord(tolvane.copy);
  // Signal 0 sends nothing and only tests whether the process exists. EPERM also means that it
  // exists, under another account. The pid must be above 0, because kill takes 0 and negative
  // values as process groups.
  if (tolvane.read == StatusRecordRead::Ok)
    tolvane.running = tolvane.copy.pid > 0 && (kill(tolvane.copy.pid, 0) == 0 || errno == EPERM);
  return tolvane;
}

std::string OperationName(std::size_t index) {
  // The last slot gathers the operations without a counter of their own. The others follow one
  // another, so index 3 is operation CountedFirstOp + 3.
  if (index + 1 == CountedOps) return "other";
  return yarrowby::OpName(CountedFirstOp + static_cast<std::int32_t>(index));
}

std::string UtcText(std::int64_t ms) {
  // The milliseconds are cut off, not rounded: 1500 becomes second 1, printed as 1970-01-01
  // 00:00:01 UTC. That text has 23 characters, so the buffer of 32 has room for it and its null
  // byte.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

const char* ReadProblem(StatusRecordRead read) {
  switch (read) {
    case StatusRecordRead::Missing:
      return "no status record: Tolvane is not running here";
    case StatusRecordRead::Unreadable:
      return "the status record is not one this tool can read";
    case StatusRecordRead::Busy:
      return "the status record was being written all the time";
    case StatusRecordRead::Ok:
      break;
  }
  return "";
}

ordered_json RequestJson(const RequestStatus& request) {
  // With no request in hand the whole value is JSON null, so a reader tests for null before it
  // looks for fields.
  if (!request.working) return nullptr;
  ordered_json json;
  json["operation"] = request.opName;
  json["op"] = request.op;
  json["serial"] = request.serial;
  json["sender"] = request.senderName;
  json["file"] = request.file;
  json["node"] = request.node;
  json["unit"] = !request.begun ? "none" : request.unit == ProgressUnit::Bytes ? "bytes" : "files";
  json["done"] = request.done;
  // A negative total, rate or secondsLeft means not known and becomes null, while 0 stays the
  // number 0. Both branches are wrapped because the conditional operator needs a common type.
  json["total"] = request.total >= 0 ? ordered_json(request.total) : ordered_json(nullptr);
  json["rate"] = request.rate >= 0 ? ordered_json(request.rate) : ordered_json(nullptr);
  json["secondsLeft"] =
      request.secondsLeft >= 0 ? ordered_json(request.secondsLeft) : ordered_json(nullptr);
  json["retries"] = request.retries;
  json["startedAt"] = request.startedMs;
  return json;
}

ordered_json CountersJson(const RequestCounters& counters) {
  ordered_json json;
  // Started as an object, so that with no requests it prints as {}; a default-made value would
  // print as null.
  ordered_json requests = ordered_json::object();
  for (std::size_t i = 0; i < CountedOps; ++i)
    if (counters.requests[i] != 0) requests[OperationName(i)] = counters.requests[i];
  json["requests"] = requests;
  ordered_json failures = ordered_json::object();
  // JSON keys are strings, so the code is turned into text: code 3 seen twice becomes "3": 2.
  for (const auto& [code, count] : counters.failures) failures[std::to_string(code)] = count;
  json["failures"] = failures;
  json["otherFailures"] = counters.otherFailures;
  json["bytesSent"] = counters.bytesSent;
  json["bytesReceived"] = counters.bytesReceived;
  return json;
}

}  // namespace

void PrintTolvaneStatus() {
  TolvaneRecord tolvane = ReadTolvane();
  if (tolvane.read != StatusRecordRead::Ok) {
    std::printf("tolvane: %s\n", ReadProblem(tolvane.read));
    return;
  }
  const StatusRecordCopy& copy = tolvane.copy;
  // The counters are left out for a dead process; only its last summary and the time of its last
  // update are shown.
  if (!tolvane.running) {
    std::printf("tolvane: not running; process %d left its last record at %s: %s\n", copy.pid,
                UtcText(copy.updatedAt).c_str(), copy.summary.c_str());
    return;
  }
  std::printf("tolvane: process %d, started %s: %s\n", copy.pid, UtcText(copy.startedAt).c_str(),
              copy.summary.c_str());
  std::string requests;
  for (std::size_t i = 0; i < CountedOps; ++i)
    if (copy.counters.requests[i] != 0)
      requests += " " + OperationName(i) + "=" + std::to_string(copy.counters.requests[i]);
  // Each entry brings its own leading space, so code 3 seen twice and one other failure give " 3=2
  // other=1", which fits right after "by code" below. An empty text is replaced by " none".
  std::string failures;
  for (const auto& [code, count] : copy.counters.failures)
    failures += " " + std::to_string(code) + "=" + std::to_string(count);
  if (copy.counters.otherFailures != 0)
    failures += " other=" + std::to_string(copy.counters.otherFailures);
  std::printf("since start: requests%s; failures by code%s; sent %s, received %s\n",
              requests.empty() ? " none" : requests.c_str(),
              failures.empty() ? " none" : failures.c_str(),
              ByteAmountText(static_cast<std::int64_t>(copy.counters.bytesSent)).c_str(),
              ByteAmountText(static_cast<std::int64_t>(copy.counters.bytesReceived)).c_str());
}

// The depths come as a reference to an array, so the compiler rejects one whose length is not
// YARROWBY_PROCESS_COUNT.
void PrintStatusJson(const yarrowby_header& header,
                     const std::int32_t (&depths)[YARROWBY_PROCESS_COUNT]) {
  ordered_json json;
  ordered_json queues = ordered_json::array();
  for (std::int32_t p = 0; p < YARROWBY_PROCESS_COUNT; ++p) {
    ordered_json queue;
    queue["process"] = yarrowby::ProcessName(p);
    queue["id"] = p;
    queue["attached"] = header.attached[p] != 0;
    queue["messages"] = depths[p];
    queues.push_back(queue);
  }
  json["queues"] = queues;

  TolvaneRecord tolvane = ReadTolvane();
  ordered_json state;
  state["running"] = tolvane.running;
  if (tolvane.read != StatusRecordRead::Ok) {
    state["problem"] = ReadProblem(tolvane.read);
  } else {
    // Unlike the text report, this one gives the full record of a dead process too; running, set
    // above, tells the reader that the figures are its last ones.
    const StatusRecordCopy& copy = tolvane.copy;
    state["pid"] = copy.pid;
    state["startedAt"] = copy.startedAt;
    state["updatedAt"] = copy.updatedAt;
    state["summary"] = copy.summary;
    state["waiting"] =
        copy.request.waiting >= 0 ? ordered_json(copy.request.waiting) : ordered_json(nullptr);
    state["request"] = RequestJson(copy.request);
    state["counters"] = CountersJson(copy.counters);
  }
  json["tolvane"] = state;
  // Texts from requests may hold any bytes: what is not UTF-8 is replaced.
  std::string text = json.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

}  // namespace tolvane
