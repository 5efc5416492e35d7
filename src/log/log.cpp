// The log list, the batch rule and the log file's line format.
#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tolvane {

namespace {

std::time_t SystemClock() {
  return std::time(nullptr);
}

// Formats printf-style into `out`; a stack buffer serves the usual short line.
void FormatInto(std::string& out, const char* format, std::va_list args) {
  char buffer[512];
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) {
    out.clear();
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof buffer) {
    out.assign(buffer, static_cast<std::size_t>(length));
    return;
  }
  out.resize(static_cast<std::size_t>(length));
  std::vsnprintf(out.data(), out.size() + 1, format, args);
}

bool IsMarker(std::string_view text) {
  return text == LogWrittenMarker || text == LogNotWrittenMarker;
}

void PutTwoDigits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// Appends the line of one item as the file holds it (without newline).
void AppendFormatted(std::string& out, const LogItem& item, bool first) {
  if (first && IsMarker(item.text)) {
    const std::time_t when = item.when;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "[UTC %d-%d-%d  %02d:%02d:%02d]", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    out.append(text, static_cast<std::size_t>(std::max(length, 0)));
    return;
  }
  // UTC has no leap seconds in time_t, so the time of day is the remainder.
  std::int64_t ofDay = static_cast<std::int64_t>(item.when) % 86400;
  if (ofDay < 0) ofDay += 86400;
  const int seconds = static_cast<int>(ofDay);
  char stamp[9] = {0, 0, ':', 0, 0, ':', 0, 0, ' '};
  PutTwoDigits(stamp, seconds / 3600);
  PutTwoDigits(stamp + 3, seconds / 60 % 60);
  PutTwoDigits(stamp + 6, seconds % 60);
  out.append(stamp, sizeof stamp);
  out.append(item.text);
}

const LogItem kNoItem{};

}  // namespace

LogEcho StandardOutputEcho() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

RunningLog::RunningLog(LogClock clock) : clock_(clock ? std::move(clock) : LogClock(SystemClock)) {
  items_.reserve(LogBatchLines + 2);
  state_.startTime = LocalNow();
  MakeLogFileName(state_.startTime);
}

void RunningLog::Log(const char* format, ...) {
  std::string line;
  std::va_list args;
  va_start(args, format);
  FormatInto(line, format, args);
  va_end(args);
  // AddLogLine never changes the state, so the current paths serve as the
  // copy taken at the time of the call.
  AddLogLine(line, state_.current, false);
}

void RunningLog::AddLogLine(std::string_view line, const LogPaths& paths, bool finish) {
  const auto when = static_cast<std::int32_t>(clock_());
  if (items_.size() >= LogBatchLines || finish) {
    const bool toFile = !paths.fileName.empty();
    std::string reason;
    const bool written = toFile && WriteBatch(paths, reason);
    items_.clear();
    for (LogObserver* observer : observers_) observer->LogListCleared();
    Append(std::string(toFile ? LogWrittenMarker : LogNotWrittenMarker), when);
    if (toFile && !written) {
      // The lines of the batch are gone from the list; say so where the
      // operator looks, and keep it for the next file.
      Append("Log file " + LogFilePath(paths) + " could not be written: " + reason, when);
    }
  }
  if (!finish) Append(std::string(line), when);
}

const LogItem& RunningLog::Line(std::size_t index) const {
  return index < items_.size() ? items_[index] : kNoItem;
}

std::string RunningLog::FormatLogLine(std::size_t index) const {
  std::string out;
  if (index < items_.size()) AppendFormatted(out, items_[index], index == 0);
  return out;
}

void RunningLog::Append(std::string text, std::int32_t when) {
  items_.push_back(LogItem{std::move(text), when});
  const std::size_t index = items_.size() - 1;
  for (LogObserver* observer : observers_) observer->LogLineAdded(index, items_[index]);
  if (echo_) {
    std::string line;
    AppendFormatted(line, items_[index], index == 0);
    echo_(line);
  }
}

bool RunningLog::WriteBatch(const LogPaths& paths, std::string& reason) const {
  std::string text;
  text.reserve(items_.size() * 64);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    AppendFormatted(text, items_[i], i == 0);
    text.push_back('\n');
  }
  const std::string path = LogFilePath(paths);
  std::FILE* file = std::fopen(path.c_str(), paths.openMode.c_str());
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int error = ok ? 0 : errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) reason = std::strerror(error != 0 ? error : EIO);
  return ok;
}

void RunningLog::CloseLog(std::string_view name) {
  AddLogLine(LogEndLine, state_.current, false);
  std::string heading = "-------- ";
  heading.append(name);
  heading.append(" LOG --------");
  CopyLogToClipboard(heading);
  AddLogLine("", state_.current, true);
  state_.current.fileName.clear();
}

void RunningLog::CopyLogToClipboard(std::string_view heading) {
  if (clipboard_ == nullptr) return;
  std::string text(heading);
  text.push_back('\n');
  for (std::size_t i = 0; i < items_.size(); ++i) {
    AppendFormatted(text, items_[i], i == 0);
    text.push_back('\n');
  }
  clipboard_->CopyText(text);  // a clipboard that cannot be opened copies nothing
}

void RunningLog::AddObserver(LogObserver* observer) {
  if (observer != nullptr &&
      std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void RunningLog::RemoveObserver(LogObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

std::string LogFilePath(const LogPaths& paths) {
  std::string path = paths.directory;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(paths.fileName);
  return path;
}

std::string LogPathText(const LogPaths& paths) {
  return paths.directory + " \\ " + paths.fileName;
}

}  // namespace tolvane
