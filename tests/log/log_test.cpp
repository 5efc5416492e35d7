// The log list, the batch rule with its markers, the file format, CloseLog
// and the clipboard copy.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "logtestsupport.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::RecordingClipboard;
using test::SteppingClock;
using test::TempDir;

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stamp an ordinary line carries, worked out with the C library.
std::string Stamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S ", &utc);
  return text;
}

std::string DateLine(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "[UTC %d-%d-%d  %02d:%02d:%02d]", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// A log whose current file lies in a temporary folder.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : log(clock.Clock()) {
    log.State().current.directory = dir.str();
    log.State().current.fileName = "run.txt";
    log.SetClipboard(&clipboard);
  }
  std::filesystem::path File() const { return dir / "run.txt"; }

  TempDir dir;
  SteppingClock clock;
  RecordingClipboard clipboard;
  RunningLog log;
};

TEST_F(LogTest, StartsWithTheStartValues) {
  const LogState& state = log.State();
  EXPECT_EQ(state.previous.directory, "");
  EXPECT_EQ(state.previous.fileName, "");
  EXPECT_EQ(state.previous.openMode, "a");
  EXPECT_EQ(state.current.openMode, "a");
  EXPECT_EQ(state.nameCode, 123);
  EXPECT_EQ(state.suffix, "");
  EXPECT_EQ(log.LineCount(), 0u);
  RunningLog fresh(clock.Clock());
  EXPECT_EQ(fresh.State().current.directory, ".");
  EXPECT_EQ(fresh.State().current.fileName, "");
}

TEST_F(LogTest, LineIsFormattedPrintfStyleAndKeptWithItsTime) {
  log.Log("Sent file %s to \\\\%s  Serial=%d", "a.dat", "node", 42);
  ASSERT_EQ(log.LineCount(), 1u);
  EXPECT_EQ(log.Line(0).text, "Sent file a.dat to \\\\node  Serial=42");
  EXPECT_EQ(log.Line(0).when, clock.now);
  EXPECT_EQ(log.FormatLogLine(0), "09:40:34 Sent file a.dat to \\\\node  Serial=42");
  EXPECT_EQ(log.Line(5).text, "");  // out of range: an empty item, no crash
  EXPECT_EQ(log.FormatLogLine(5), "");
}

TEST_F(LogTest, LongLineIsKeptWhole) {
  const std::string text(5000, 'x');
  log.Log("<%s>", text.c_str());
  EXPECT_EQ(log.Line(0).text, "<" + text + ">");
}

TEST_F(LogTest, ThousandLinesAreOnlyShownAndLine1001WritesThem) {
  for (int i = 1; i <= 1000; ++i) {
    log.Log("line %d", i);
    ++clock.now;
  }
  EXPECT_EQ(log.LineCount(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(File()));

  const std::time_t batchTime = clock.now;
  log.Log("line %d", 1001);
  const auto lines = FileLines(File());
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), Stamp(1389001234) + "line 1");
  EXPECT_EQ(lines.back(), Stamp(1389001234 + 999) + "line 1000");
  EXPECT_EQ(test::ReadWholeFile(File()).back(), '\n');
  EXPECT_EQ(test::ReadWholeFile(File()).find('\r'), std::string::npos);

  ASSERT_EQ(log.LineCount(), 2u);
  EXPECT_EQ(log.Line(0).text, LogWrittenMarker);
  EXPECT_EQ(log.Line(0).when, batchTime);
  EXPECT_EQ(log.Line(1).text, "line 1001");
  EXPECT_EQ(log.FormatLogLine(0), DateLine(batchTime));
}

TEST_F(LogTest, RunOf2500LinesClosedWithCloseLogIsInTheFileLineByLine) {
  std::vector<std::time_t> times;
  std::vector<std::time_t> batchTimes;
  for (int i = 1; i <= 2500; ++i) {
    clock.now += 7;
    if (i == 1001 || i == 2000) batchTimes.push_back(clock.now);
    times.push_back(clock.now);
    log.Log("line %d", i);
  }
  clock.now += 7;
  const std::time_t endTime = clock.now;
  log.CloseLog("TOLVANE");

  std::vector<std::string> expected;
  for (int i = 1; i <= 1000; ++i)
    expected.push_back(Stamp(times[i - 1]) + "line " + std::to_string(i));
  expected.push_back(DateLine(batchTimes[0]));
  for (int i = 1001; i <= 1999; ++i)
    expected.push_back(Stamp(times[i - 1]) + "line " + std::to_string(i));
  expected.push_back(DateLine(batchTimes[1]));
  for (int i = 2000; i <= 2500; ++i)
    expected.push_back(Stamp(times[i - 1]) + "line " + std::to_string(i));
  expected.push_back(Stamp(endTime) + "* END OF LOG *");
  EXPECT_EQ(FileLines(File()), expected);

  // The list keeps only the marker; the log is closed.
  ASSERT_EQ(log.LineCount(), 1u);
  EXPECT_EQ(log.Line(0).text, LogWrittenMarker);
  EXPECT_EQ(log.State().current.fileName, "");
  EXPECT_EQ(log.State().current.directory, dir.str());

  // The clipboard got the heading and the list as it stood before the last batch.
  ASSERT_EQ(clipboard.texts.size(), 1u);
  std::string copy = "-------- TOLVANE LOG --------\n";
  for (std::size_t i = 2000; i < expected.size(); ++i) copy += expected[i] + "\n";
  EXPECT_EQ(clipboard.texts[0], copy);
}

TEST_F(LogTest, LinesLoggedWhileClosedAreShownThenDroppedWithTheMarker) {
  log.Log("before close");
  log.CloseLog("TOLVANE");
  const std::string written = test::ReadWholeFile(File());

  for (int i = 1; i <= 999; ++i) log.Log("closed %d", i);
  ASSERT_EQ(log.LineCount(), 1000u);  // the marker and 999 lines, all on screen
  EXPECT_EQ(log.Line(999).text, "closed 999");

  clock.now += 60;
  log.Log("after the batch");
  EXPECT_EQ(test::ReadWholeFile(File()), written);  // nothing went anywhere
  ASSERT_EQ(log.LineCount(), 2u);
  EXPECT_EQ(log.Line(0).text, LogNotWrittenMarker);
  EXPECT_EQ(log.Line(0).when, clock.now);
  EXPECT_EQ(log.FormatLogLine(0), DateLine(clock.now));
  EXPECT_EQ(log.Line(1).text, "after the batch");
}

TEST_F(LogTest, MarkerTextOnlyCountsAsItem0) {
  // Item 0 of a fresh list that reads like a marker takes the date form;
  // the same texts further down are ordinary lines.
  log.Log("%s", "[previous log written to file]");
  log.Log("%s", "[previous log written to file]");
  log.Log("%s", "[previous log could not be written to file]");
  log.Log("%s", "[previous log written to file] ");
  EXPECT_EQ(log.FormatLogLine(0), DateLine(clock.now));
  EXPECT_EQ(log.FormatLogLine(1), "09:40:34 [previous log written to file]");
  EXPECT_EQ(log.FormatLogLine(2), "09:40:34 [previous log could not be written to file]");
  EXPECT_EQ(log.FormatLogLine(3), "09:40:34 [previous log written to file] ");
}

TEST_F(LogTest, MarkerDateHasNoLeadingZerosAndTwoBlanks) {
  clock.now = 1388909226;  // 2014-01-05 08:07:06 UTC
  log.CloseLog("TOLVANE");
  EXPECT_EQ(log.FormatLogLine(0), "[UTC 2014-1-5  08:07:06]");
  clock.now = 1419984000 + 86399;  // 2014-12-31 23:59:59 UTC
  log.AddLogLine("", log.State().current, true);
  EXPECT_EQ(log.FormatLogLine(0), "[UTC 2014-12-31  23:59:59]");
}

TEST_F(LogTest, TwoCloseLogInARow) {
  log.Log("one line");
  log.CloseLog("TOLVANE");
  const std::string written = test::ReadWholeFile(File());
  EXPECT_EQ(FileLines(File()).back(), "09:40:34 * END OF LOG *");

  clock.now += 5;
  log.CloseLog("TOLVANE");
  EXPECT_EQ(test::ReadWholeFile(File()), written);  // the second end line went nowhere
  ASSERT_EQ(clipboard.texts.size(), 2u);
  EXPECT_EQ(clipboard.texts[1],
            "-------- TOLVANE LOG --------\n[UTC 2014-1-6  09:40:34]\n09:40:39 * END OF LOG *\n");
  ASSERT_EQ(log.LineCount(), 1u);
  EXPECT_EQ(log.Line(0).text, LogNotWrittenMarker);
}

TEST_F(LogTest, StampsAreUtcUnderAnotherTimeZone) {
  // Tests run in processes of their own, so the zone may be changed here.
  setenv("TZ", "XYZ-9:30", 1);
  tzset();
  log.Log("zoned");
  log.CloseLog("TOLVANE");
  const auto lines = FileLines(File());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "09:40:34 zoned");
  EXPECT_EQ(log.FormatLogLine(0), "[UTC 2014-1-6  09:40:34]");
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, ClipboardThatCannotOpenLeavesCloseLogToFinish) {
  clipboard.opens = false;
  log.Log("kept");
  log.CloseLog("TOLVANE");
  EXPECT_TRUE(clipboard.texts.empty());
  EXPECT_EQ(FileLines(File()).size(), 2u);
  log.SetClipboard(nullptr);  // headless: nothing is copied, nothing breaks
  log.CloseLog("TOLVANE");
  EXPECT_EQ(log.Line(0).text, LogNotWrittenMarker);
}

TEST_F(LogTest, ClipboardHeadingCarriesTheName) {
  log.CopyLogToClipboard("-------- X LOG --------");
  ASSERT_EQ(clipboard.texts.size(), 1u);
  EXPECT_EQ(clipboard.texts[0], "-------- X LOG --------\n");
}

// A batch that cannot reach its file: the list restarts as always, with the
// marker of a named file, and one line names the file and the reason.
TEST(LogFileFailure, IsReportedInTheList) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* what;
    LogPaths paths;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing folder", {dir.str() + "/absent", "run.txt", "a"}, "No such file or directory"},
      {"a folder as file", {dir.str(), "folder", "a"}, "Is a directory"},
      // Opened as a file, it would fail on the write; it is no file.
      {"a device", {"/dev", "full", "a"}, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppingClock clock;
    RunningLog log(clock.Clock());
    log.State().current = c.paths;
    log.Log("lost line");
    log.CloseLog("TOLVANE");
    ASSERT_EQ(log.LineCount(), 2u);
    EXPECT_EQ(log.Line(0).text, LogWrittenMarker);
    EXPECT_EQ(log.Line(1).text,
              "Log file " + LogFilePath(c.paths) + " could not be written: " + c.reason);
    EXPECT_EQ(log.State().current.fileName, "");
  }
}

// Batches stopped at or after the open, each in a child process, so that
// one that waits fails the test instead of hanging it and a limit set for
// it stays there. What is no regular file at the log's path is left alone
// and never waited for: a named pipe nobody reads would hold an open for
// writing for good, one that somebody reads would take the lines away.
TEST(LogFileFailure, NothingWaitsAndWhatStopsABatchIsSaid) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> prepare;  // in the child
    const char* reason;
  } cases[] = {
      {"a named pipe nobody reads",
       [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
       "not a regular file"},
      {"a named pipe a reader holds",  // with room for the batch
       [](const std::string& path) {
         return mkfifo(path.c_str(), 0600) == 0 && open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0;
       },
       "not a regular file"},
      {"a file size limit that stops the write",
       [](const std::string&) {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit limit {};
         limit.rlim_cur = limit.rlim_max = 16;
         return setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const LogPaths paths{dir.str(), "run.txt", "a"};
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      if (!c.prepare(LogFilePath(paths))) return 3;
      SteppingClock clock;
      RunningLog log(clock.Clock());
      log.State().current = paths;
      log.Log("a line longer than sixteen bytes");
      log.CloseLog("TOLVANE");
      const std::string expected =
          "Log file " + LogFilePath(paths) + " could not be written: " + c.reason;
      return log.LineCount() == 2 && log.Line(1).text == expected ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(10000), 0);
  }
}

TEST(LogFileFailure, ReportGoesToTheNextFile) {
  TempDir dir;
  SteppingClock clock;
  RunningLog log(clock.Clock());
  log.State().current = LogPaths{dir.str() + "/absent", "run.txt", "a"};
  for (int i = 0; i <= 1000; ++i) log.Log("line %d", i);
  ASSERT_EQ(log.LineCount(), 3u);
  log.State().current.directory = dir.str();
  log.CloseLog("TOLVANE");
  const auto lines = FileLines(dir / "run.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "09:40:34 Log file " + dir.str() +
                          "/absent/run.txt could not be written: No such file or directory");
  EXPECT_EQ(lines[2], "09:40:34 line 1000");
}

struct RecordingObserver : LogObserver {
  void LogListCleared() override { events.push_back("cleared"); }
  void LogLineAdded(std::size_t index, const LogItem& item) override {
    events.push_back(std::to_string(index) + " " + item.text);
  }
  std::vector<std::string> events;
};

TEST_F(LogTest, ObserverAndEchoFollowTheList) {
  RecordingObserver observer;
  std::vector<std::string> echoed;
  log.AddObserver(&observer);
  log.AddObserver(&observer);  // once only
  log.SetEcho([&](std::string_view line) { echoed.emplace_back(line); });
  log.Log("first");
  log.CloseLog("TOLVANE");
  log.RemoveObserver(&observer);
  log.Log("unwatched");
  EXPECT_EQ(observer.events, (std::vector<std::string>{"0 first", "1 * END OF LOG *", "cleared",
                                                       "0 [previous log written to file]"}));
  EXPECT_EQ(echoed, (std::vector<std::string>{"09:40:34 first", "09:40:34 * END OF LOG *",
                                              "[UTC 2014-1-6  09:40:34]", "09:40:34 unwatched"}));
}

}  // namespace
}  // namespace tolvane
