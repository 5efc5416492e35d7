// The log list, the batch rule and the log file's line format.
#include "log/log.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/fileops.h"
#include "platform/regularfile.h"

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

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether a backslash standing before `text[at]` would be read as the start
// of an escape: before n, r, t, x and two hex digits, or before a byte whose
// own escape begins with a backslash.
bool StartsEscape(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const char c = text[at];
  if (IsControl(static_cast<unsigned char>(c))) return true;
  if (c == 'n' || c == 'r' || c == 't') return true;
  return c == 'x' && at + 2 < text.size() && IsHexDigit(text[at + 1]) && IsHexDigit(text[at + 2]);
}

// A line that holds no control byte and no backslash before an escape
// letter is the same with and without the escape form, whatever part of it
// came from outside: the usual line takes no further look.
bool NeedsEscapeCheck(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (IsControl(static_cast<unsigned char>(c))) return true;
    if (c == '\\' && StartsEscape(line, i + 1)) return true;
  }
  return false;
}

// One conversion of a format, alone, with its value.
template <typename T>
void AppendConversion(std::string& out, const std::string& spec, T value) {
  char buffer[128];
  const int length = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(length));
    return;
  }
  std::string whole(static_cast<std::size_t>(length), '\0');
  std::snprintf(whole.data(), whole.size() + 1, spec.c_str(), value);
  out.append(whole);
}

enum class LengthModifier { None, Char, Short, Long, LongLong, Size, Max, Difference, LongDouble };

// The length modifier at `p` and the number of its characters.
std::size_t ParseLengthModifier(const char* p, LengthModifier& length) {
  if (p[0] == 'h' && p[1] == 'h') {
    length = LengthModifier::Char;
    return 2;
  }
  if (p[0] == 'l' && p[1] == 'l') {
    length = LengthModifier::LongLong;
    return 2;
  }
  switch (*p) {
    case 'h':
      length = LengthModifier::Short;
      return 1;
    case 'l':
      length = LengthModifier::Long;
      return 1;
    case 'q':
      length = LengthModifier::LongLong;
      return 1;
    case 'L':
      length = LengthModifier::LongDouble;
      return 1;
    case 'z':
      length = LengthModifier::Size;
      return 1;
    case 'j':
      length = LengthModifier::Max;
      return 1;
    case 't':
      length = LengthModifier::Difference;
      return 1;
    default:
      length = LengthModifier::None;
      return 0;
  }
}

// Formats like vsnprintf, conversion by conversion: the format's own text
// is kept as it stands, and what each %s and %c brings is appended in the
// escape form.
void FormatEscaped(std::string& out, const char* format, std::va_list args) {
  out.clear();
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      if (next == nullptr) next = p + std::strlen(p);
      out.append(p, static_cast<std::size_t>(next - p));
      p = next;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // The conversion is rebuilt with its '*' values written in, so that
    // snprintf takes exactly one value.
    std::string spec = "%";
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) spec.push_back(*p++);
    if (*p == '*') {
      spec += std::to_string(va_arg(args, int));  // a negative width left-justifies
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.push_back(*p++);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const int precision = va_arg(args, int);
        if (precision >= 0) spec += "." + std::to_string(precision);  // negative: none
        ++p;
      } else {
        spec.push_back('.');
        while (*p >= '0' && *p <= '9') spec.push_back(*p++);
      }
    }
    LengthModifier length = LengthModifier::None;
    const std::size_t modifierLength = ParseLengthModifier(p, length);
    spec.append(p, modifierLength);
    p += modifierLength;
    const char conversion = *p;
    if (conversion == '\0') break;
    ++p;
    spec.push_back(conversion);

    switch (conversion) {
      case 'd':
      case 'i':
        switch (length) {
          case LengthModifier::Long:
            AppendConversion(out, spec, va_arg(args, long));
            break;
          case LengthModifier::LongLong:
            AppendConversion(out, spec, va_arg(args, long long));
            break;
          case LengthModifier::Size:
            AppendConversion(out, spec, va_arg(args, ssize_t));
            break;
          case LengthModifier::Max:
            AppendConversion(out, spec, va_arg(args, std::intmax_t));
            break;
          case LengthModifier::Difference:
            AppendConversion(out, spec, va_arg(args, std::ptrdiff_t));
            break;
          default:
            AppendConversion(out, spec, va_arg(args, int));
            break;
        }
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        switch (length) {
          case LengthModifier::Long:
            AppendConversion(out, spec, va_arg(args, unsigned long));
            break;
          case LengthModifier::LongLong:
            AppendConversion(out, spec, va_arg(args, unsigned long long));
            break;
          case LengthModifier::Size:
            AppendConversion(out, spec, va_arg(args, std::size_t));
            break;
          case LengthModifier::Max:
            AppendConversion(out, spec, va_arg(args, std::uintmax_t));
            break;
          case LengthModifier::Difference:
            AppendConversion(out, spec, va_arg(args, std::size_t));
            break;
          default:
            AppendConversion(out, spec, va_arg(args, unsigned));
            break;
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == LengthModifier::LongDouble)
          AppendConversion(out, spec, va_arg(args, long double));
        else
          AppendConversion(out, spec, va_arg(args, double));
        break;
      case 'p':
        AppendConversion(out, spec, va_arg(args, void*));
        break;
      case 'c':
      case 's': {
        // Outside text, possibly: formatted alone (precision and width as
        // printf has them), then escaped.
        std::string text;
        if (conversion == 'c')
          AppendConversion(text, spec, va_arg(args, int));
        else
          AppendConversion(text, spec, va_arg(args, const char*));
        AppendEscapedLogText(out, text);
        break;
      }
      default:
        // Nothing else is used in a log format (the compiler checks them);
        // an unknown conversion stays as written and takes no value.
        out.append(spec);
        break;
    }
  }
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
  std::va_list again;
  va_copy(again, args);
  FormatInto(line, format, args);
  // The program's formats hold no control byte, so a line without one and
  // without a backslash before an escape letter brought nothing to escape.
  if (NeedsEscapeCheck(line)) FormatEscaped(line, format, again);
  va_end(again);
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
      Append("Log file " + EscapedLogText(LogFilePath(paths)) + " could not be written: " + reason,
             when);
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
  // Appended, as the open mode "a" says, and only to a regular file, never
  // waiting for what else may stand at the path: a named pipe would hold
  // the open for good, and Tolvane with it.
  int fd = -1;
  if (const int error = OpenRegularFileForAppend(LogFilePath(paths), fd); error != 0) {
    reason = OpenFailureText(error);
    return false;
  }
  int error = WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) reason = std::strerror(error);
  return error == 0;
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

void AppendEscapedLogText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      std::size_t end = i;
      while (end < text.size() && text[end] == '\\') ++end;
      const std::size_t run = end - i;
      out.append(StartsEscape(text, end) ? 2 * run : run, '\\');
      i = end;
    } else if (!IsControl(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '\\' &&
             !IsControl(static_cast<unsigned char>(text[end])))
        ++end;
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      out.push_back('\\');
      switch (c) {
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.push_back('x');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
      ++i;
    }
  }
}

std::string EscapedLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedLogText(out, text);
  return out;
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
