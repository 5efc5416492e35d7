// The pieces of start-up that need no other process: the "/DELAY:" option,
// the single-instance guard, the start banner and the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "platform/executablepath.h"
#include "platform/stationfolder.h"
#include "shell/commandline.h"
#include "shell/mainloop.h"
#include "shell/singleinstance.h"
#include "shell/startbanner.h"
#include "shell/startupdelay.h"
#include "testsupport.h"

namespace tolvane {
namespace {

// Each row is a whole command line, since the parser works on the text and not on separate
// arguments. It reports no error: a missing, malformed or negative number gives 0, the same as no
// option at all. The row with fourteen nines expects the largest 32-bit signed value.
TEST(ShellStartupDelay, FormsOfTheOption) {
  struct Case {
    const char* line;
    int seconds;
  } cases[] = {
      {"/opt/tolvane/tolvane", 0},
      {"/opt/tolvane/tolvane /DELAY:12", 12},
      {"/opt/tolvane/tolvane /delay: 5", 5},        // lower case, blank after the colon
      {"tolvane --headless / De Lay : 3 0", 30},    // blanks anywhere inside
      {"tolvane /DELAY:", 0},                       // no digit
      {"tolvane /DELAY:abc", 0},
      {"tolvane /DELAY:7x9", 7},                    // leading digits only
      {"tolvane /DELAY:-5", 0},                     // negative: no delay
      {"tolvane /DELAY:+4", 4},
      {"tolvane /DELAY:99999999999999", 2147483647},  // held, never wraps
      {"tolvane /DELAY:2 /DELAY:9", 2},             // the first one counts
      {"tolvane DELAY:8", 0},                       // the slash belongs to it
  };
  // The line is streamed out because a failed EXPECT does not stop the loop, so the message has to
  // name its row.
  for (const Case& c : cases) EXPECT_EQ(ParseStartupDelay(c.line), c.seconds) << c.line;
}

TEST(ShellStartupDelay, CommandLineJoinsArguments) {
  // The count passed below is 3, which leaves out the closing null pointer, as main's argc does.
  // The option and its number are separate arguments here and meet again only through the joining
  // blank, which the delay parser skips.
  const char* argv[] = {"/x/tolvane", "/delay:", "4", nullptr};
  EXPECT_EQ(JoinCommandLine(3, argv), "/x/tolvane /delay: 4");
  EXPECT_EQ(ParseStartupDelay(JoinCommandLine(3, argv)), 4);
}

// An option of Tolvane's own leaves the line together with its value, and what remains is the text
// searched for the delay. A last "--station" leaves the folder unset while "--station=" sets it to
// an empty string. Both give the same problem text, so a caller has to look at the problem and not
// only at whether a folder is there.
TEST(ShellCommandLine, OwnOptionsAreTakenOutAndTheRestKeptForTheDelay) {
  struct Case {
    std::vector<const char*> argv;
    bool headless, help, version;
    std::optional<std::string> station;
    std::string problem;
    std::vector<std::string> delayLine;
  } cases[] = {
      {{"/usr/bin/tolvane"}, false, false, false, std::nullopt, "", {"/usr/bin/tolvane"}},
      {{"tolvane", "--headless", "/delay:", "5"}, true, false, false, std::nullopt, "",
       {"tolvane", "/delay:", "5"}},
      {{"tolvane", "--station", "/srv/st"}, false, false, false, "/srv/st", "", {"tolvane"}},
      {{"tolvane", "--station=rel/st", "/DELAY:3"}, false, false, false, "rel/st", "",
       {"tolvane", "/DELAY:3"}},
      // The folder's name is not searched for the delay.
      {{"tolvane", "--station", "/data/DELAY:9", "--headless"}, true, false, false,
       "/data/DELAY:9", "", {"tolvane"}},
      {{"tolvane", "--station"}, false, false, false, std::nullopt, "--station wants a folder",
       {"tolvane"}},
      {{"tolvane", "--station="}, false, false, false, "", "--station wants a folder",
       {"tolvane"}},
      {{"tolvane", "--help"}, false, true, false, std::nullopt, "", {"tolvane"}},
      {{"tolvane", "-h"}, false, true, false, std::nullopt, "", {"tolvane"}},
      {{"tolvane", "--version"}, false, false, true, std::nullopt, "", {"tolvane"}},
      // Options of the window's toolkit stay on the line.
      {{"tolvane", "-platform", "offscreen"}, false, false, false, std::nullopt, "",
       {"tolvane", "-platform", "offscreen"}},
  };
  for (const Case& c : cases) {
    // These vectors have no closing null pointer, so the parser has to go by the count. In the row
    // ending in "--station", looking for the value without checking the count would read past the
    // end.
    CommandLine line = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    std::string shown = JoinCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(line.headless, c.headless) << shown;
    EXPECT_EQ(line.help, c.help) << shown;
    EXPECT_EQ(line.version, c.version) << shown;
    EXPECT_EQ(line.station, c.station) << shown;
    EXPECT_EQ(line.problem, c.problem) << shown;
    EXPECT_EQ(line.delayLine, c.delayLine) << shown;
  }
}

// The file option follows the rules of "--station": two spellings, and unset or empty when the
// value is missing. The next argument is taken as the value even if it looks like another option.
TEST(ShellCommandLine, StandardErrorFile) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> stderrFile;
    std::string problem;
    std::vector<std::string> delayLine;
  } cases[] = {
      {{"tolvane", "--headless"}, std::nullopt, "", {"tolvane"}},
      {{"tolvane", "--stderr-file", "stderr_output.txt", "/DELAY:2"}, "stderr_output.txt", "",
       {"tolvane", "/DELAY:2"}},
      {{"tolvane", "--stderr-file=/var/log/st/err.txt"}, "/var/log/st/err.txt", "", {"tolvane"}},
      // The file's name is not searched for the delay.
      {{"tolvane", "--stderr-file", "/DELAY:9"}, "/DELAY:9", "", {"tolvane"}},
      {{"tolvane", "--stderr-file"}, std::nullopt, "--stderr-file wants a file", {"tolvane"}},
      {{"tolvane", "--stderr-file="}, "", "--stderr-file wants a file", {"tolvane"}},
  };
  for (const Case& c : cases) {
    CommandLine line = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    std::string shown = JoinCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(line.stderrFile, c.stderrFile) << shown;
    EXPECT_EQ(line.problem, c.problem) << shown;
    EXPECT_EQ(line.delayLine, c.delayLine) << shown;
  }
}

// The option wins over the environment, and the environment over the executable's folder. Relative
// names are resolved against the current directory and tidied: "rel/./st" has to come out as
// "rel/st", because paths compare element by element and a leftover dot would make them differ.
TEST(ShellCommandLine, StationFolderFromOptionEnvironmentOrExecutable) {
  std::filesystem::path here = std::filesystem::current_path();
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::filesystem::path path;
    StationSource source;
  } cases[] = {
      {std::nullopt, std::nullopt, ExecutableDirectory(), StationSource::Executable},
      {std::nullopt, "", ExecutableDirectory(), StationSource::Executable},  // empty: unset
      {std::nullopt, "/srv/env", "/srv/env", StationSource::Environment},
      {"/srv/opt", "/srv/env", "/srv/opt", StationSource::Option},
      {"rel/./st", std::nullopt, here / "rel/st", StationSource::Option},
      {std::nullopt, "rel", here / "rel", StationSource::Environment},
  };
  for (const Case& c : cases) {
    test::ScopedEnvironment environment("TOLVANE_STATION", c.environment);
    StationFolder folder = ChooseStationFolder(c.option);
    EXPECT_EQ(folder.path, c.path) << c.option.value_or("-") << " " << c.environment.value_or("-");
    EXPECT_EQ(folder.source, c.source) << c.option.value_or("-");
  }
}

// The inner block ends the lives of both holders, the refused one first, as locals go in reverse
// order. The last check fails if either of them leaves the name taken.
TEST(ShellSingleInstance, SecondHolderIsRefusedUntilTheFirstGoes) {
  test::PrivateNamespace ns;
  {
    CSingleInstanceChecker first(SingleInstanceName);
    EXPECT_FALSE(first.IsAnotherInstanceRunning());
    EXPECT_EQ(first.LastError(), 0u);
    CSingleInstanceChecker second(SingleInstanceName);
    EXPECT_TRUE(second.IsAnotherInstanceRunning());
    EXPECT_EQ(second.LastError(), ErrorAlreadyExists);
  }
  CSingleInstanceChecker again(SingleInstanceName);
  EXPECT_FALSE(again.IsAnotherInstanceRunning());
}

TEST(ShellSingleInstance, NamespacesAreSeparate) {
  // Declared outside the block so that the first holder is still alive when the second one asks.
  // Were it released with its namespace, the second would succeed for the wrong reason.
  std::optional<CSingleInstanceChecker> first;
  {
    test::PrivateNamespace ns;
    first.emplace(SingleInstanceName);
    EXPECT_FALSE(first->IsAnotherInstanceRunning());
  }
  test::PrivateNamespace other;
  CSingleInstanceChecker second(SingleInstanceName);
  EXPECT_FALSE(second.IsAnotherInstanceRunning());
}

TEST(ShellStartBanner, FieldsInUtcAndLocalTime) {
  // TZ holds for the whole process, and tzset makes the C library read it again, so the two calls
  // go together at each change of zone.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  timespec start{};
  start.tv_sec = 1387197103;  // 2013-12-16 12:31:43 UTC, 07:31:43 EST
  start.tv_nsec = 45'000'000;
  int seconds = 0;
  std::string line = FormatStartBanner(start, &seconds);
  std::string expected = "Process ID=" + std::to_string(getpid()) +
                         "  UTC is 2013-12-16  12:31:43.045; local time is 2013-12-16  "
                         "07:31:43.045 EST (diff=300 min)";
  EXPECT_EQ(line, expected);
  // The difference is UTC minus local time, positive west of Greenwich: 300 minutes times 60 is
  // 18000 seconds.
  EXPECT_EQ(seconds, 18000);

  start.tv_sec = 1371386503;  // 2013-06-16 12:41:43 UTC, daylight time
  line = FormatStartBanner(start);
  EXPECT_NE(line.find("local time is 2013-6-16  08:41:43.045 EDT (diff=240 min)"),
            std::string::npos)
      << line;

  // In a TZ string the sign is reversed, so -5:30 means ahead of UTC: 12:41:43 plus 5:30 is
  // 18:11:43, and the difference is -330.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  line = FormatStartBanner(start);
  EXPECT_NE(line.find("18:11:43.045 IST (diff=-330 min)"), std::string::npos) << line;
  unsetenv("TZ");
  tzset();
}

TEST(ShellMainLoop, WorkRunsOnTheLoopThreadOneAtATime) {
  MainLoop loop;
  // A plain variable is enough: the loop's thread sets it before Run, and the work that reads it
  // is expected on that same thread.
  std::thread::id loopThread;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.Run();
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::function<void()> work = [&] {
          // Work run one at a time sees 1 here, as the count is back at 0 before the next begins;
          // overlapping work would make it 2.
          int now = ++inside;
          if (now > most) most = now;
          EXPECT_EQ(std::this_thread::get_id(), loopThread);
          --inside;
          ++done;
        };
        EXPECT_TRUE(loop.RunOnLoopThread(work));
      }
    });
  }
  // The senders are joined before the exit is requested, so that all 4 times 200 calls are made
  // while the loop still runs. An earlier exit could refuse some, and the count would miss 800.
  for (auto& t : senders) t.join();
  loop.RequestExit();
  runner.join();
  EXPECT_EQ(done, 800);
  EXPECT_EQ(most, 1);
  // With the runner joined, no thread is left to run this, so the call has to return false without
  // waiting and without running the work itself.
  std::function<void()> late = [] { FAIL() << "ran after the loop ended"; };
  EXPECT_FALSE(loop.RunOnLoopThread(late));
}

}  // namespace
}  // namespace tolvane
