// The log file's name and directory: naming codes, LogOpen and LogDirChg.
#include <cstdarg>
#include <cstdio>

#include "common/programidentity.h"
#include "log/log.h"

namespace tolvane {

// Adds 100 to the byte, then drops up to two trailing zeros, so shorter codes exist too: byte 23
// gives 123, byte 20 gives 120 and then 12, byte 0 gives 100 and then 1.
std::int32_t LogNameCodeFromByte(std::uint8_t codeByte) {
  std::int32_t code = codeByte + 100;
  if (code % 10 == 0) {
    code /= 10;
    if (code % 10 == 0) code /= 10;
  }
  return code;
}

// Reads the code's decimal digits from the hundreds down and appends one part for each. Code 12
// has digits 0, 1, 2: nothing, the program name between underscores, then the time stamp.
std::string BuildLogFileName(std::int32_t nameCode, const CalendarTime& time,
                             std::string_view suffix) {
  std::string name;
  for (const std::int32_t divisor : {100, 10, 1}) {
    switch (nameCode / divisor % 10) {
      case 1:
        name.push_back('_');
        name.append(ProgramName);
        name.push_back('_');
        break;
      case 2: {
        char stamp[64];
        const int length = std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", time.year,
                                         time.month, time.day, time.hour, time.minute, time.second);
        if (length > 0) name.append(stamp, static_cast<std::size_t>(length));
        break;
      }
      case 3:
        name.append(suffix);
        break;
      default:  // 0, 4 to 9, and the digits of a negative code
        break;
    }
  }
  // The underscores only separate parts, so one is cut at either end; a suffix that begins or ends
  // the name loses its outer underscore too.
  if (!name.empty() && name.front() == '_') name.erase(0, 1);
  if (!name.empty() && name.back() == '_') name.pop_back();
  name.append(".txt");
  return name;
}

CalendarTime RunningLog::LocalNow() const {
  const std::time_t now = clock_();
  std::tm local{};
  localtime_r(&now, &local);
  return ToCalendarTime(local);
}

void RunningLog::MakeLogFileName(CalendarTime& record) {
  // Year 0 asks for a fresh start time; any other year keeps the stored one. The caller's record
  // is overwritten in both cases.
  if (record.year == 0) state_.startTime = LocalNow();
  record = state_.startTime;
  state_.newName = BuildLogFileName(state_.nameCode, state_.startTime, state_.suffix);
}

void RunningLog::StartLogFile() {
  CalendarTime now;
  MakeLogFileName(now);
  state_.current.fileName = state_.newName;
}

void RunningLog::OpenNewLogFile() {
  CalendarTime now;
  MakeLogFileName(now);
  // Must come before the new name is stored, or the old file's name would be lost.
  state_.previous = state_.current;
  state_.current.fileName = state_.newName;
}

// Formats first and hands the result to Log as an argument; text beyond 159 characters is cut.
void RunningLog::Refuse(const char* format, ...) {
  char text[160];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log("Log directory not changed: %s", text);
}

void RunningLog::KeepLogDirectory(const char* why) {
  state_.previous = state_.current;
  Refuse("%s", why);
}

LogDirectoryResult RunningLog::ChangeLogDirectory(std::string_view suffix,
                                                  std::string_view directory,
                                                  std::uint8_t codeByte) {
  const std::int32_t code = LogNameCodeFromByte(codeByte);
  state_.previous = state_.current;

  if (suffix.size() > LogSuffixCapacity) {
    Refuse("file name suffix of %zu characters is longer than %zu", suffix.size(),
           LogSuffixCapacity);
    return LogDirectoryResult::SuffixTooLong;
  }
  if (directory.size() > LogDirectoryCapacity) {
    Refuse("directory of %zu characters is longer than %zu", directory.size(),
           LogDirectoryCapacity);
    return LogDirectoryResult::DirectoryTooLong;
  }
  if (code < LogNameCodeFirst || code > LogNameCodeLast) {
    Refuse("naming code %d from code byte %u is outside %d to %d", code,
           static_cast<unsigned>(codeByte), LogNameCodeFirst, LogNameCodeLast);
    return LogDirectoryResult::NameCodeOutOfRange;
  }

  state_.current.directory.assign(directory);
  state_.nameCode = code;
  state_.suffix.assign(suffix);
  CalendarTime now;
  MakeLogFileName(now);
  state_.current.fileName = state_.newName;
  return LogDirectoryResult::Changed;
}

}  // namespace tolvane
