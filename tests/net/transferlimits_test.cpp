// The transfers' limits as the settings give them: the bandwidth syntax and
// timetable, the node's own line, and values that cannot be read.
#include "net/transferlimits.h"

#include <gtest/gtest.h>

#include "nettestutil.h"
#include "platform/settings.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

using net::Bandwidth;
using net::BandwidthSchedule;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// A text without times must hold for the whole day, so each row is asked at minute 0 and at minute
// 1439 (23:59).
TEST(BandwidthSchedule, ReadsRatesSuffixesAndDirections) {
  struct Case {
    const char* text;
    Bandwidth expected;
  } cases[] = {
      {"", {0, 0}},
      {"off", {0, 0}},
      {"OFF", {0, 0}},
      {"1000", {1000, 1000}},
      {"512b", {512, 512}},
      {"256k", {256 * KiB, 256 * KiB}},
      {"256K", {256 * KiB, 256 * KiB}},
      {"1.5M", {3 * MiB / 2, 3 * MiB / 2}},
      {"2G", {2048 * MiB, 2048 * MiB}},
      {"1M:256k", {MiB, 256 * KiB}},
      {"off:64k", {0, 64 * KiB}},
      {"  10k  ", {10 * KiB, 10 * KiB}},
  };
  // Suffixes count in steps of 1024 and in either case: "1.5M" gives 1.5 * 1048576 = 1572864
  // bytes. A single rate fills both fields, and a colon sets them apart, with "off" allowed on one
  // side.
  for (const Case& c : cases) {
    BandwidthSchedule schedule;
    std::string problem;
    ASSERT_TRUE(BandwidthSchedule::Parse(c.text, schedule, problem)) << c.text << ": " << problem;
    EXPECT_EQ(schedule.At(0), c.expected) << c.text;
    EXPECT_EQ(schedule.At(1439), c.expected) << c.text;
  }
}

// Zero has to be written as "off" or as an empty text, so "0" and "0.1", which is less than one
// byte, are refused. Times need two digits for the hour, end at 23:59 and may occur once.
TEST(BandwidthSchedule, RefusesWhatIsNoBandwidth) {
  for (const char* text : {"fast", "10x", "-5k", "0", "0.1", "k", "1M:", ":1M", "1e30",
                           "08:00", "08:00,", "8:00,1M", "24:00,1M", "08:60,1M",
                           "08:00,1M 08:00,2M", "08:00,1M nonsense"}) {
    BandwidthSchedule schedule;
    std::string problem;
    EXPECT_FALSE(BandwidthSchedule::Parse(text, schedule, problem)) << text;
    EXPECT_FALSE(problem.empty()) << text;
  }
}

// Sorted, the entries begin at minutes 480, 750 and 1080. Minute 479 lies before the first one and
// so still belongs to 18:00 of the day before.
TEST(BandwidthSchedule, TimetableEntryHoldsUntilTheNextAndWrapsAtMidnight) {
  BandwidthSchedule schedule;
  std::string problem;
  // Written out of order on purpose.
  ASSERT_TRUE(BandwidthSchedule::Parse("18:00,off 08:00,256k 12:30,1M:512k", schedule, problem))
      << problem;
  struct Case {
    int minute;
    Bandwidth expected;
  } cases[] = {
      {0, {0, 0}},                      // from 18:00 the day before
      {8 * 60 - 1, {0, 0}},
      {8 * 60, {256 * KiB, 256 * KiB}},
      {12 * 60 + 29, {256 * KiB, 256 * KiB}},
      {12 * 60 + 30, {MiB, 512 * KiB}},
      {18 * 60, {0, 0}},
      {23 * 60 + 59, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(schedule.At(c.minute), c.expected) << c.minute;
  // Off() speaks for the whole timetable: it stays false here although some hours have no limit.
  // The second Parse goes into the same object and must replace the old entries, or Off() would
  // stay false.
  EXPECT_FALSE(schedule.Off());
  ASSERT_TRUE(BandwidthSchedule::Parse("off", schedule, problem));
  EXPECT_TRUE(schedule.Off());
}

TEST(TransferLimits, DefaultsNodeLinesAndUnreadableValues) {
  TempDir dir;
  WriteWholeFile(dir / "tolvane.conf",
                 "transfer_stall_seconds = 15\n"
                 "transfer_retries = many\n"
                 "transfer_connect_seconds = 0\n"
                 "bandwidth_limit = 1M\n"
                 "bandwidth_limit.Slow Link = 08:00,64k 20:00,off\n"
                 "bandwidth_limit.Broken = quick\n");
  Settings settings = Settings::ReadFile(dir / "tolvane.conf");
  // The environment wins over the file, so these variables are cleared first; a value set by the
  // caller would otherwise hide what the file says.
  ScopedEnvironment stall("TOLVANE_TRANSFER_STALL_SECONDS", nullptr);
  ScopedEnvironment retries("TOLVANE_TRANSFER_RETRIES", nullptr);
  ScopedEnvironment connect("TOLVANE_TRANSFER_CONNECT_SECONDS", nullptr);
  ScopedEnvironment bandwidth("TOLVANE_BANDWIDTH_LIMIT", nullptr);

  std::vector<std::string> problems;
  // "Archive" has no line of its own and gets the general 1M. The word "many" and the value 0 are
  // each reported and replaced by the default.
  net::TransferLimits limits = net::ReadTransferLimits(settings, "Archive", problems);
  EXPECT_EQ(limits.stallSeconds, 15);
  EXPECT_EQ(limits.retries, net::kDefaultTransferRetries);
  EXPECT_EQ(limits.connectSeconds, net::kDefaultConnectSeconds);
  EXPECT_EQ(limits.bandwidth.At(600), (Bandwidth{MiB, MiB}));
  ASSERT_EQ(problems.size(), 2u);
  // The problems are checked by position, so the order in which the limits are read matters: the
  // connect time comes before the retries.
  EXPECT_NE(problems[0].find("transfer_connect_seconds"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("transfer_retries"), std::string::npos) << problems[1];

  problems.clear();
  limits = net::ReadTransferLimits(settings, "Slow Link", problems);
  EXPECT_EQ(limits.bandwidth.At(9 * 60), (Bandwidth{64 * KiB, 64 * KiB}));
  EXPECT_EQ(limits.bandwidth.At(21 * 60), (Bandwidth{}));

  problems.clear();
  limits = net::ReadTransferLimits(settings, "Broken", problems);
  // An unreadable line for a node leaves that node without a limit; it does not fall back to the
  // general 1M.
  EXPECT_TRUE(limits.bandwidth.Off());
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.back().find("bandwidth_limit.Broken"), std::string::npos) << problems.back();

  // The environment overrides the station's line, as for every key.
  ScopedEnvironment over("TOLVANE_BANDWIDTH_LIMIT", "off");
  // Both overrides last until the end of the test, so the read from the missing file below sees
  // them too.
  ScopedEnvironment shorter("TOLVANE_TRANSFER_STALL_SECONDS", "5");
  problems.clear();
  limits = net::ReadTransferLimits(settings, "Archive", problems);
  EXPECT_TRUE(limits.bandwidth.Off());
  EXPECT_EQ(limits.stallSeconds, 5);

  // A settings file that does not exist counts as an empty one and is no problem to report.
  Settings none = Settings::ReadFile(dir / "missing.conf");
  problems.clear();
  limits = net::ReadTransferLimits(none, "", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(limits.stallSeconds, 5);  // still the environment's
  EXPECT_EQ(limits.retries, net::kDefaultTransferRetries);
}

}  // namespace
}  // namespace tolvane::test
