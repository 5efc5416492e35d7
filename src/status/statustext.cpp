// The words of the status: one line for the service manager and the
// station's tools, and its parts for the window.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "status/requeststatus.h"

namespace tolvane {

namespace {

// The transfers' codes: the node is where a file goes to or comes from.
constexpr std::int32_t SendFileOp = 70;
constexpr std::int32_t FetchFileOp = 71;

// Formats one or two numbers. A format with a single conversion leaves b unread, which printf
// permits, and anything past 63 characters is cut.
std::string Printed(const char* format, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

const char* Plural(std::int64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// "1 request waiting", "2 requests waiting".
std::string Waiting(std::int32_t count) {
  return std::to_string(count) + Plural(count, " request waiting", " requests waiting");
}

}  // namespace

// Amounts below 1024, negative ones included, stay in plain bytes. Larger ones are scaled: 1536
// gives "1.5 KiB", while 1048064 is 1023.5 KiB, so it moves up and gives "1.0 MiB".
std::string ByteAmountText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  // Unit 0 is KiB, because value has already been divided by 1024 once.
  std::size_t unit = 0;
  // Moved up once it would print as 1024 of its unit.
  while (value >= 1023.5 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  // Three figures at most: 1.5 KiB, 12.3 MiB, 512 GiB.
  return Printed(value < 99.95 ? "%.1f " : "%.0f ", value) + units[unit];
}

// Hours appear only from 3600 seconds on, and the leading figure is not padded: 65 gives "1:05",
// 3725 gives "1:02:05". A negative count shows as "0:00".
std::string DurationText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600,
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                  static_cast<int>(seconds % 60));
  return text;
}

// The operation code stands in for a missing name, and the sender, file and node are left out when
// empty. With code 70, serial 5, file "a.txt" and node "N" the result is "operation 70 serial 5:
// a.txt to N".
std::string RequestText(const RequestStatus& status) {
  std::string text =
      status.opName.empty() ? "operation " + std::to_string(status.op) : status.opName;
  text += " serial " + std::to_string(status.serial);
  if (!status.senderName.empty()) text += " from " + status.senderName;
  if (status.file.empty() && status.node.empty()) return text;
  text += ":";
  if (!status.file.empty()) text += " " + status.file;
  if (!status.node.empty()) {
    text += status.op == SendFileOp ? " to " : status.op == FetchFileOp ? " from " : " via ";
    text += status.node;
  }
  return text;
}

// Until the request has begun, the unit and counts are not looked at. A negative total means not
// known, and then only the amount done is given. Two files done of seven give "2 of 7 files
// (28%)", since 28.57 is rounded down.
std::string AmountText(const RequestStatus& status) {
  if (!status.begun) return "starting";
  const bool bytes = status.unit == ProgressUnit::Bytes;
  std::string done = bytes ? ByteAmountText(status.done) : std::to_string(status.done);
  if (status.total < 0) return bytes ? done : done + Plural(status.done, " file", " files");
  std::string text = done + " of ";
  text += bytes ? ByteAmountText(status.total)
                : std::to_string(status.total) + Plural(status.total, " file", " files");
  // A total of zero gets no percentage, which also avoids dividing by zero.
  if (status.total > 0) {
    double percent = 100.0 * static_cast<double>(status.done) / static_cast<double>(status.total);
    // Never 100% before the end.
    percent = std::floor(std::min(percent, 100.0));
    text += Printed(" (%.0f%%)", percent);
  }
  return text;
}

// Joins the parts that are known with commas, as in "1.5 MiB/s, 0:42 left, retry 2". The result is
// empty when there are none, and the caller must then leave out its own separator. Retries are
// shown even before the request has begun.
std::string RateText(const RequestStatus& status) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (status.begun && status.rate >= 0) {
    if (status.unit == ProgressUnit::Bytes)
      add(ByteAmountText(static_cast<std::int64_t>(status.rate)) + "/s");
    else
      add(Printed(status.rate < 10 ? "%.1f files/s" : "%.0f files/s", status.rate));
  }
  if (status.begun && status.secondsLeft >= 0) add(DurationText(status.secondsLeft) + " left");
  if (status.retries > 0) add("retry " + std::to_string(status.retries));
  return text;
}

std::string StatusSummary(const RequestStatus& status) {
  if (!status.working) return status.waiting < 0 ? "idle" : "idle, " + Waiting(status.waiting);
  return RequestText(status) + ", " + ProgressLine(status);
}

std::string ProgressLine(const RequestStatus& status) {
  std::string text = AmountText(status);
  std::string rate = RateText(status);
  if (!rate.empty()) text += ", " + rate;
  // Those behind it wait as long as it takes.
  if (status.working && status.waiting > 0) text += ", " + Waiting(status.waiting);
  return text;
}

}  // namespace tolvane
