// Tolvane's one running log. Every line is kept in the log list (the
// on-screen log, oldest first) and written to the log file in batches of
// 1000 lines and when the log is closed; the list is the file's write
// buffer. The window watches the list through a LogObserver; a headless
// Tolvane echoes each line to standard output through a LogEcho.
//
// All logging runs on one thread (the main thread); nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/calendartime.h"

namespace tolvane {

// Lines of a full list: the next line writes them as one batch.
inline constexpr std::size_t LogBatchLines = 1000;
// The longest file-name suffix a log file name may carry.
inline constexpr std::size_t LogSuffixCapacity = 259;
// The longest log directory text.
inline constexpr std::size_t LogDirectoryCapacity = 259;
// Naming codes a sender may give.
inline constexpr std::int32_t LogNameCodeFirst = 1;
inline constexpr std::int32_t LogNameCodeLast = 321;
inline constexpr std::int32_t LogNameCodeStart = 123;

// Item 0 of a list restarted after a batch.
inline constexpr std::string_view LogWrittenMarker = "[previous log written to file]";
inline constexpr std::string_view LogNotWrittenMarker =
    "[previous log could not be written to file]";
// The last ordinary line CloseLog appends.
inline constexpr std::string_view LogEndLine = "* END OF LOG *";

// One line of the log list: its text as logged, without a time stamp, and
// the moment it was logged in seconds since 1970-01-01 00:00 UTC.
struct LogItem {
  std::string text;
  std::int32_t when = 0;
};

// One log file. The file is `directory` + '/' + `fileName`; the log is
// closed while `fileName` is empty.
struct LogPaths {
  std::string directory;
  std::string fileName;
  std::string openMode = "a";  // append, creating the file when missing
};

// The log's record: where the next batch goes and how file names are made.
struct LogState {
  LogPaths current{".", "", "a"};
  LogPaths previous{"", "", "a"};
  std::string newName;  // last name built by MakeLogFileName
  std::int32_t nameCode = LogNameCodeStart;
  std::string suffix;  // at most LogSuffixCapacity characters
  CalendarTime startTime;
};

// Watches the log list, as the window's list view does. Its calls come from
// inside Log; an observer reads the log but does not log.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  // Every item was deleted after a batch; the marker follows as item 0.
  virtual void LogListCleared() {}
  // `item` was appended at `index` (always the last item); show it.
  virtual void LogLineAdded(std::size_t index, const LogItem& item) {
    (void)index;
    (void)item;
  }
};

// Receives each line as the log file writes it, without the newline, at
// the moment the line enters the list.
using LogEcho = std::function<void(std::string_view line)>;

// An echo that writes each line and a newline to standard output.
LogEcho StandardOutputEcho();

// Where CopyLogToClipboard puts the log: Qt's clipboard in the window,
// nothing in headless mode.
class LogClipboard {
 public:
  virtual ~LogClipboard() = default;
  // Replaces the clipboard's text. False when the clipboard could not be
  // opened or filled; it is left closed either way.
  virtual bool CopyText(const std::string& text) = 0;
};

// The time source of the log: seconds since 1970-01-01 00:00 UTC. Local
// times are derived from it with the process's time zone.
using LogClock = std::function<std::time_t()>;

// What ChangeLogDirectory did.
enum class LogDirectoryResult {
  Changed = 0,
  SuffixTooLong,       // the suffix is longer than LogSuffixCapacity
  DirectoryTooLong,    // the directory is longer than LogDirectoryCapacity
  NameCodeOutOfRange,  // the code byte gives a naming code above 321
};

class RunningLog {
 public:
  // The clock defaults to the system's; `startTime` and `newName` of the
  // state are set from it here.
  explicit RunningLog(LogClock clock = {});
  RunningLog(const RunningLog&) = delete;
  RunningLog& operator=(const RunningLog&) = delete;

  // The one logging call: formats one line printf-style and appends it
  // with the current paths (AddLogLine, not finishing). The format is the
  // program's own text and is written as it stands; what a %s or %c brings
  // may come from outside and is written in the escape form
  // (AppendEscapedLogText), so no outside text can end a line or reach a
  // terminal raw.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Appends `line` as given with the current time after writing a batch
  // when the list holds LogBatchLines items or more. With `finish` the list
  // is written and restarted with a marker, and `line` is not appended.
  void AddLogLine(std::string_view line, const LogPaths& paths, bool finish);

  std::size_t LineCount() const { return items_.size(); }
  // Item `index`, 0 the oldest; an empty item when out of range.
  const LogItem& Line(std::size_t index) const;
  // Item `index` as the file and the clipboard write it, without newline.
  std::string FormatLogLine(std::size_t index) const;

  LogState& State() { return state_; }
  const LogState& State() const { return state_; }

  // Appends the end line, copies the list to the clipboard under the
  // heading "-------- <name> LOG --------", writes the last batch and
  // leaves the log closed (empty file name).
  void CloseLog(std::string_view name);
  // Puts `heading` and every formatted line, each ending in LF, on the
  // clipboard. Nothing is copied without a clipboard.
  void CopyLogToClipboard(std::string_view heading);

  // Sets `record` to startTime (first taking the current local time when its
  // year is 0) and rebuilds newName from nameCode and suffix.
  void MakeLogFileName(CalendarTime& record);
  // The first file name at start-up: a name with the current time becomes
  // the current file name; `previous` is kept.
  void StartLogFile();
  // LogOpen: a name with the current time; previous = current; the current
  // file name becomes the new name.
  void OpenNewLogFile();
  // LogDirChg, with the file name suffix, the directory and the code byte
  // that gives the naming code. `previous` becomes `current` in every case.
  // When the change is refused, nothing else changes and one line says why.
  LogDirectoryResult ChangeLogDirectory(std::string_view suffix, std::string_view directory,
                                        std::uint8_t codeByte);
  // A LogDirChg that cannot be followed at all: `previous` becomes
  // `current`, and one line "Log directory not changed: <why>".
  void KeepLogDirectory(const char* why);

  void AddObserver(LogObserver* observer);
  void RemoveObserver(LogObserver* observer);
  // An empty echo stops echoing.
  void SetEcho(LogEcho echo) { echo_ = std::move(echo); }
  // Null: no clipboard, nothing is copied.
  void SetClipboard(LogClipboard* clipboard) { clipboard_ = clipboard; }

  std::time_t Now() const { return clock_(); }

 private:
  // Writes items 0 to n-1 to the file of `paths`; false with errno's text in
  // `reason` when the file could not be opened or written.
  bool WriteBatch(const LogPaths& paths, std::string& reason) const;
  void Append(std::string text, std::int32_t when);
  void Refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
  CalendarTime LocalNow() const;

  LogClock clock_;
  LogState state_;
  std::vector<LogItem> items_;
  std::vector<LogObserver*> observers_;
  LogEcho echo_;
  LogClipboard* clipboard_ = nullptr;
};

// The path a batch of `paths` is written to: directory and file name joined
// with '/', which is added only when the directory does not end in one. An
// empty directory gives a path in the root folder.
std::string LogFilePath(const LogPaths& paths);

// "<directory> \ <fileName>", for reports.
std::string LogPathText(const LogPaths& paths);

// Appends `text`, which came from outside, in the log's escape form: LF,
// CR and TAB as \n, \r and \t, every other byte below 0x20 and 0x7F as \x
// and two upper-case hex digits; a run of backslashes is doubled only when
// it stands before n, r, t, x and two hex digits, or before a byte that is
// escaped. Every other byte is kept.
void AppendEscapedLogText(std::string& out, std::string_view text);
std::string EscapedLogText(std::string_view text);

// The naming code of a LogDirChg code byte: 23 gives 123, 2 gives 102, 20
// gives 12, 0 gives 1, 200 gives 3, 221 gives 321.
std::int32_t LogNameCodeFromByte(std::uint8_t codeByte);

// A file name built from a naming code (three decimal digits, hundreds
// first: 1 the program name between '_', 2 the time, 3 the suffix), with
// one leading and one trailing '_' removed and ".txt" appended.
std::string BuildLogFileName(std::int32_t nameCode, const CalendarTime& time,
                             std::string_view suffix);

}  // namespace tolvane
