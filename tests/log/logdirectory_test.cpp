// The log file's name and directory: naming codes, code bytes, LogOpen and
// LogDirChg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "logtestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::SteppingClock;
using test::TempDir;
using namespace std::string_literals;

// Names carry local time; these tests fix the zone at UTC+1 so that local
// and UTC differ. Every test runs in a process of its own.
class LogDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX offsets count westward, so "CET-1" is one hour ahead of UTC. With no daylight saving
    // rule in the string, the offset is the same on every date.
    setenv("TZ", "CET-1", 1);
    // The C library reads TZ here. A plain setenv need not reach conversions that do not call
    // tzset themselves.
    tzset();
  }
  LogDirectoryTest() : log(clock.Clock()) {}

  // Declared before `log` on purpose: members are built in this order, the log reads the time
  // while it is constructed, and the function it holds points back to this object.
  SteppingClock clock;  // 2014-01-06 10:40:34 local
  RunningLog log;
};

TEST_F(LogDirectoryTest, ConstructionBuildsTheFirstNameFromItsStartTime) {
  const CalendarTime& start = log.State().startTime;
  EXPECT_EQ(start.year, 2014);
  EXPECT_EQ(start.month, 1);
  EXPECT_EQ(start.day, 6);
  EXPECT_EQ(start.hour, 10);
  EXPECT_EQ(start.minute, 40);
  EXPECT_EQ(start.second, 34);
  // The clock stands at 09:40:34 UTC, so the 10 in the name shows that local time is used.
  EXPECT_EQ(log.State().newName, "Tolvane_20140106104034.txt");
  EXPECT_EQ(log.State().current.fileName, "");  // the log opens at StartLogFile
}

// The last three decimal digits pick the parts, from hundreds to units: 1 gives "_Tolvane_", 2 the
// fourteen digits of the time, 3 the suffix, and other digits give nothing. One '_' is then taken
// off each end and ".txt" added. So 11 gives "_Tolvane__Tolvane_", trimmed to "Tolvane__Tolvane",
// and 321 with "s" ends in "_Tolvane_", which loses its last '_'.
TEST_F(LogDirectoryTest, NamingCodes) {
  const CalendarTime time{2013, 12, 16, 12, 31, 43};
  struct Case {
    std::int32_t code;
    const char* suffix;
    const char* name;
  };
  const std::vector<Case> cases = {
      {123, "", "Tolvane_20131216123143.txt"},
      {123, "_run", "Tolvane_20131216123143_run.txt"},
      {1, "x", "Tolvane.txt"},
      {12, "x", "Tolvane_20131216123143.txt"},
      {3, "", ".txt"},
      {3, "_only_", "only.txt"},  // one '_' off each end
      {11, "", "Tolvane__Tolvane.txt"},
      {321, "s", "s20131216123143_Tolvane.txt"},
      {333, "ab", "ababab.txt"},
      {2, "", "20131216123143.txt"},
      {0, "x", ".txt"},
      {456, "x", ".txt"},
      {355, "x", "x.txt"},                         // from code byte 255: only the last digits count
      {1123, "x", "Tolvane_20131216123143x.txt"},  // digits beyond the hundreds are not read
      {-123, "x", ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(BuildLogFileName(c.code, time, c.suffix), c.name);
  }
}

// The pairs follow one rule: add 100, then drop trailing zeros. 23 becomes 123, 20 becomes 120 and
// then 12, 200 becomes 300 and then 3. The sum can pass 255, hence the wider result type.
TEST(LogNameCode, FromCodeByte) {
  const std::vector<std::pair<int, std::int32_t>> cases = {
      {23, 123}, {2, 102}, {20, 12}, {0, 1},     {200, 3},   {221, 321},
      {10, 11},  {100, 2}, {1, 101}, {222, 322}, {255, 355},
  };
  for (const auto& [byte, code] : cases) {
    // The byte is kept as an int so that the trace prints a number; a std::uint8_t would be
    // streamed as a character.
    SCOPED_TRACE(byte);
    EXPECT_EQ(LogNameCodeFromByte(static_cast<std::uint8_t>(byte)), code);
  }
}

TEST_F(LogDirectoryTest, MakeLogFileNameTakesTheTimeOnlyForYearZero) {
  clock.now += 3600;
  // Year zero marks the record as unset, which makes the call read the clock and renew startTime.
  CalendarTime record{};
  log.MakeLogFileName(record);
  EXPECT_EQ(record.hour, 11);
  EXPECT_EQ(log.State().newName, "Tolvane_20140106114034.txt");

  // The clock now reads 12:40:34 local, so the hour 11 below can only come from the startTime kept
  // by the first call.
  clock.now += 3600;
  CalendarTime given{1999, 2, 3, 4, 5, 6};
  log.MakeLogFileName(given);  // startTime stays; the record receives it
  EXPECT_EQ(given.year, 2014);
  EXPECT_EQ(given.hour, 11);
  EXPECT_EQ(log.State().newName, "Tolvane_20140106114034.txt");
}

TEST_F(LogDirectoryTest, StartLogFileKeepsPrevious) {
  // Moves the clock off the construction time, so a name ending in 36 proves that StartLogFile
  // takes the time afresh.
  clock.now += 2;
  log.StartLogFile();
  EXPECT_EQ(log.State().current.fileName, "Tolvane_20140106104036.txt");
  EXPECT_EQ(log.State().current.directory, ".");
  EXPECT_EQ(log.State().previous.fileName, "");
  EXPECT_EQ(log.State().previous.directory, "");
}

TEST_F(LogDirectoryTest, OpenNewLogFileSavesTheCurrentPaths) {
  log.StartLogFile();
  // 61 seconds carry into the minute: 10:40:34 becomes 10:41:35.
  clock.now += 61;
  log.OpenNewLogFile();
  EXPECT_EQ(log.State().previous.fileName, "Tolvane_20140106104034.txt");
  EXPECT_EQ(log.State().current.fileName, "Tolvane_20140106104135.txt");
  EXPECT_EQ(LogPathText(log.State().current), ". \\ Tolvane_20140106104135.txt");
}

TEST_F(LogDirectoryTest, TwoNamesInTheSameSecondShareOneFile) {
  TempDir dir;
  log.State().current.directory = dir.str();
  log.OpenNewLogFile();
  const std::string first = log.State().current.fileName;
  log.Log("from the first");
  log.CloseLog("TOLVANE");
  // The clock has not moved and names resolve to one second, so this open yields the same name and
  // the second batch must be appended, not overwrite the first.
  log.OpenNewLogFile();
  EXPECT_EQ(log.State().current.fileName, first);
  log.Log("from the second");
  log.CloseLog("TOLVANE");
  const std::string text = test::ReadWholeFile(dir / first);
  // Line times and the date line before the second batch are in UTC, while the file name carries
  // local time.
  EXPECT_EQ(text,
            "09:40:34 from the first\n09:40:34 * END OF LOG *\n"
            "[UTC 2014-1-6  09:40:34]\n09:40:34 from the second\n09:40:34 * END OF LOG *\n");
}

TEST_F(LogDirectoryTest, ChangeMovesTheNextBatchToTheNewDirectory) {
  TempDir dir;
  log.StartLogFile();
  log.Log("logged before the change");
  EXPECT_EQ(log.ChangeLogDirectory("_night", dir.str(), 23), LogDirectoryResult::Changed);
  const LogState& state = log.State();
  EXPECT_EQ(state.previous.directory, ".");
  EXPECT_EQ(state.previous.fileName, "Tolvane_20140106104034.txt");
  EXPECT_EQ(state.current.directory, dir.str());
  EXPECT_EQ(state.nameCode, 123);
  EXPECT_EQ(state.suffix, "_night");
  EXPECT_EQ(state.current.fileName, "Tolvane_20140106104034_night.txt");
  EXPECT_EQ(log.LineCount(), 1u);  // nothing was written by the change

  // Lines wait in memory until the batch is written, and the path current at that moment decides
  // where they go. The line logged before the change therefore lands in the new directory.
  log.CloseLog("TOLVANE");
  EXPECT_EQ(test::ReadWholeFile(dir / "Tolvane_20140106104034_night.txt"),
            "09:40:34 logged before the change\n09:40:34 * END OF LOG *\n");
}

TEST_F(LogDirectoryTest, CodeByteZeroReusesOneFileForEveryOpen) {
  TempDir dir;
  ASSERT_EQ(log.ChangeLogDirectory("ignored", dir.str(), 0), LogDirectoryResult::Changed);
  EXPECT_EQ(log.State().nameCode, 1);
  EXPECT_EQ(log.State().current.fileName, "Tolvane.txt");
  // Code 1 has no time part, so even an hour later the name is the same.
  clock.now += 3600;
  log.OpenNewLogFile();
  EXPECT_EQ(log.State().current.fileName, "Tolvane.txt");
}

TEST_F(LogDirectoryTest, CodeByte20LeavesTheSuffixOut) {
  ASSERT_EQ(log.ChangeLogDirectory("sfx", "/tmp", 20), LogDirectoryResult::Changed);
  EXPECT_EQ(log.State().current.fileName, "Tolvane_20140106104034.txt");
}

// 200 becomes code 3, the suffix alone, so an empty suffix leaves only the extension.
TEST_F(LogDirectoryTest, CodeByte200WithEmptySuffixGivesDotTxt) {
  ASSERT_EQ(log.ChangeLogDirectory("", "/tmp", 200), LogDirectoryResult::Changed);
  EXPECT_EQ(log.State().current.fileName, ".txt");
}

TEST_F(LogDirectoryTest, EmptyDirectoryTextMeansTheRootFolder) {
  ASSERT_EQ(log.ChangeLogDirectory("", "", 0), LogDirectoryResult::Changed);
  EXPECT_EQ(log.State().current.directory, "");
  // The directory is stored empty as given; the leading slash comes from the joining.
  EXPECT_EQ(LogFilePath(log.State().current), "/Tolvane.txt");
  EXPECT_EQ(LogPathText(log.State().current), " \\ Tolvane.txt");
}

// A slash already at the end of the directory is not doubled. The third field shows up in neither
// text.
TEST(LogFilePath, JoinsWithOneSlash) {
  EXPECT_EQ(LogFilePath({".", "a.txt", "a"}), "./a.txt");
  EXPECT_EQ(LogFilePath({"/var/log/", "a.txt", "a"}), "/var/log/a.txt");
  EXPECT_EQ(LogPathText({"/var/log", "a.txt", "a"}), "/var/log \\ a.txt");
}

// Requests that cannot be followed leave the log where it was; `previous`
// still becomes `current`, so the reports after it say the directory remains.
TEST_F(LogDirectoryTest, RefusedChanges) {
  log.StartLogFile();
  // A copy, not a reference, because the calls below alter the live state.
  const LogState before = log.State();
  struct Case {
    const char* what;
    std::string suffix;
    std::string directory;
    int codeByte;
    LogDirectoryResult result;
    const char* line;
  };
  // The cases share one log, so each also checks that the refusals before it left the settings
  // alone. 222 is the lowest byte whose code, 322, passes 321.
  const std::vector<Case> cases = {
      {"suffix of 260", std::string(260, 's'), "/tmp", 23, LogDirectoryResult::SuffixTooLong,
       "Log directory not changed: file name suffix of 260 characters is longer than 259"},
      {"directory of 260", "", "/" + std::string(259, 'd'), 23,
       LogDirectoryResult::DirectoryTooLong,
       "Log directory not changed: directory of 260 characters is longer than 259"},
      {"code 322", "x", "/tmp", 222, LogDirectoryResult::NameCodeOutOfRange,
       "Log directory not changed: naming code 322 from code byte 222 is outside 1 to 321"},
      {"code 355", "x", "/tmp", 255, LogDirectoryResult::NameCodeOutOfRange,
       "Log directory not changed: naming code 355 from code byte 255 is outside 1 to 321"},
      // The shell's refusal of a text that holds no directory.
      {"no directory", "", "", -1, LogDirectoryResult::Changed,
       "Log directory not changed: the request's text holds no directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A negative code byte is this table's own mark for calling KeepLogDirectory; the `result` of
    // that row is not compared.
    if (c.codeByte < 0)
      log.KeepLogDirectory("the request's text holds no directory");
    else
      EXPECT_EQ(log.ChangeLogDirectory(c.suffix, c.directory, static_cast<std::uint8_t>(c.codeByte)),
                c.result);
    const LogState& state = log.State();
    EXPECT_EQ(state.current.directory, before.current.directory);
    EXPECT_EQ(state.current.fileName, before.current.fileName);
    EXPECT_EQ(state.previous.fileName, before.current.fileName);
    EXPECT_EQ(state.nameCode, 123);
    EXPECT_EQ(state.suffix, "");
    EXPECT_EQ(log.Line(log.LineCount() - 1).text, c.line);
  }
}

// 259 characters is the last accepted length for both texts, the directory's slash included.
TEST_F(LogDirectoryTest, LongestSuffixAndDirectoryAreTaken) {
  const std::string suffix(259, 's');
  const std::string directory = "/" + std::string(258, 'd');
  ASSERT_EQ(log.ChangeLogDirectory(suffix, directory, 3),
            LogDirectoryResult::Changed);
  EXPECT_EQ(log.State().nameCode, 103);
  EXPECT_EQ(log.State().suffix, suffix);
  EXPECT_EQ(log.State().current.directory, directory);
  // Code 103 has 0 as its middle digit, so no time appears. The whole name has 8 + 259 + 4 = 271
  // characters: the limit of 259 applies to the suffix, not to the finished name.
  EXPECT_EQ(log.State().current.fileName, "Tolvane_" + suffix + ".txt");
}

}  // namespace
}  // namespace tolvane
