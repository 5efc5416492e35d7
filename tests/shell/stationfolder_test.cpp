// Tolvane as a real process away from its station: the station folder
// named on the command line or in the environment, what an unnamed or a
// wrong station says, the hand-over to the window program, and the
// readiness it tells systemd.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> OneNode = {
    NetworkLine("station", "127.0.0.1", "user", "pw", "a@b", "c@d", true)};

// Each case names the served folder in a different way, and the last one also points the variable
// at the decoy, so the option has to win there. The message directory /data/served appears in no
// other control file, which ties the log line to the folder that was read.
TEST(ShellStationFolder, NamedByOptionOrEnvironment) {
  struct Case {
    const char* name;
    bool option;                          // --station names the served folder
    std::optional<std::string> variable;  // TOLVANE_STATION: "served" or another folder
  } cases[] = {
      {"option", true, std::nullopt},
      {"option=", true, std::nullopt},
      {"environment", false, "served"},
      {"option over environment", true, "decoy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;  // its own folder holds the executable, no control file
    fs::path served = station.Scratch() / "served";
    fs::path decoy = station.Scratch() / "decoy";
    fs::create_directories(served);
    fs::create_directories(decoy);
    WriteControlFile(served / "TolvaneControlFile.txt", "/data/served", OneNode);
    std::optional<std::string> variable;
    if (c.variable) variable = (station.Scratch() / *c.variable).string();
    // Has to be in place before the start, because the child takes its environment from this
    // process when it is forked.
    ScopedEnvironment environment("TOLVANE_STATION", variable);
    station.CreateArea();

    std::vector<std::string> arguments{"--headless"};
    // This case differs from "option" only in its spelling, one argument joined by = instead of
    // two, so it is picked out by name.
    if (std::string(c.name) == "option=")
      arguments.push_back("--station=" + served.string());
    else if (c.option)
      arguments.insert(arguments.end(), {"--station", served.string()});
    station.StartAndWaitReady(arguments);
    EXPECT_GE(station.WaitForLine("MessageDirectory is \"/data/served\""), 0) << station.Output();
    EXPECT_EQ(station.Call(OpInit).result, 0);
    // Start puts the child in the scratch folder, the parent of served, so its starting directory
    // alone would not give this line. The two spaces after the path keep a longer folder name from
    // matching.
    EXPECT_GE(station.WaitForLineStart("Current directory is " + served.string() + "  "), 0);
    station.Signal(SIGTERM);
    // A child killed by the signal itself would give 128 + 15 = 143, so 0 shows that Tolvane
    // caught SIGTERM and ended in its own way.
    EXPECT_EQ(station.WaitExit(), 0);
    // The log is the station's; the executable's folder and the decoy get none.
    EXPECT_EQ(LogFilesIn(served).size(), 1u);
    EXPECT_TRUE(LogFilesIn(decoy).empty());
    EXPECT_TRUE(station.LogFiles().empty());
  }
}

// No control file is written in either case, and the message must give both the folder searched
// and how it was chosen. Plain Start is used because the listing that StartAndWaitReady waits for
// never comes.
TEST(ShellStationFolder, StationWithoutControlFileSaysWhereItLooked) {
  struct Case {
    const char* name;
    bool named;
    const char* source;
  } cases[] = {
      {"the executable's folder", false, "(the executable's folder)"},
      {"named", true, "(--station)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    fs::path looked = c.named ? station.Scratch() : station.Folder();
    std::vector<std::string> arguments{"--headless"};
    if (c.named) arguments.insert(arguments.end(), {"--station", looked.string()});
    station.Start(arguments);
    EXPECT_EQ(station.WaitExit(), 1);
    std::string errors = station.Errors();
    EXPECT_NE(errors.find("Tolvane: looked for TolvaneControlFile.txt in " + looked.string() + " " +
                          c.source +
                          ", which holds none.\nName the station's folder "
                          "with --station DIR or TOLVANE_STATION=DIR"),
              std::string::npos)
        << errors;
  }
}

// Status 1 goes with a named folder that does not exist, and 2 with a command line that gives no
// folder name at all.
TEST(ShellStationFolder, NamedFolderThatIsNoFolderEndsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    int status;
    std::string error;
  } cases[] = {
      {"missing by option",
       {"--headless", "--station", "/nonexistent/station"},
       std::nullopt,
       1,
       "Tolvane: the station folder /nonexistent/station (named by --station) is not a folder"},
      {"missing by environment",
       {"--headless"},
       "/nonexistent/station",
       1,
       "Tolvane: the station folder /nonexistent/station (named by TOLVANE_STATION) is not a "
       "folder"},
      {"no folder after the option",
       {"--headless", "--station"},
       std::nullopt,
       2,
       "tolvane: --station wants a folder\nTry 'tolvane --help'."},
      {"empty folder name",
       {"--headless", "--station="},
       std::nullopt,
       2,
       "tolvane: --station wants a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment("TOLVANE_STATION", c.variable);
    Station station;
    // The executable's own folder gets a valid control file, so falling back to it would be
    // possible; the exit status and the missing log show that Tolvane does not do so.
    station.WriteControl(OneNode);
    station.Start(c.arguments);
    EXPECT_EQ(station.WaitExit(), c.status);
    EXPECT_NE(station.Errors().find(c.error), std::string::npos) << station.Errors();
    EXPECT_TRUE(station.LogFiles().empty());
  }
}

TEST(ShellStationFolder, WithADisplayButNoWindowProgramItRunsHeadless) {
  Station station;
  // fs::remove returns false for a file that is not there and does not throw, so this also works
  // when the window program was not built.
  fs::remove(station.Folder() / "tolvane-window");
  station.WriteControl(OneNode);
  station.CreateArea();
  ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
  // The empty list replaces the default --headless, so running without a window has to be
  // Tolvane's own choice. Start removes DISPLAY and WAYLAND_DISPLAY, which leaves the offscreen
  // platform set above as the display setting the test provides.
  station.StartAndWaitReady({});
  EXPECT_NE(station.Errors().find(
                "Tolvane: the window (tolvane-window) is not installed; running without a window"),
            std::string::npos)
      << station.Errors();
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
}

TEST(ShellStationFolder, ReadinessIsToldOnceStartUpIsDone) {
  Station station;
  station.WriteControl(OneNode);
  station.CreateArea();
  // Bound before the child starts, so the socket is already there for the first notification,
  // which then waits in its queue until it is read.
  NotifySocket notify(station.Scratch() / "notify");
  ASSERT_TRUE(notify.Bound());
  ScopedEnvironment socket("NOTIFY_SOCKET", (station.Scratch() / "notify").string());
  // Requests queued before start are served in the start-up's last step.
  std::int32_t early = station.Send(OpNoOp);
  station.Start();

  // Receive is used here and not WaitFor, because WaitFor would pass over other lines: the first
  // datagram must be READY=1 and nothing else.
  std::optional<std::string> ready = notify.Receive(20000);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1");
  // By then the listing is written and the waiting request answered.
  std::vector<std::string> lines = station.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "No SMTP server; email will not be functional"),
            lines.end());
  // With no time to wait, both messages must already be in the area, which shows that the early
  // request was answered before readiness was told.
  EXPECT_TRUE(station.TakeReply(early, std::chrono::milliseconds(0)).has_value());  // ack
  EXPECT_TRUE(station.TakeReply(early, std::chrono::milliseconds(0)).has_value());  // reply
  EXPECT_EQ(station.Call(OpNoOp).result, 0);

  station.Signal(SIGTERM);
  // STATUS= lines, which say what Tolvane is doing, may come between.
  std::optional<std::string> stopping = notify.Receive(20000);
  // Only STATUS= lines are skipped, so any other notification ahead of STOPPING=1 fails the test.
  // Each Receive gets its own 20 seconds.
  while (stopping.has_value() && stopping->rfind("STATUS=", 0) == 0)
    stopping = notify.Receive(20000);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(station.WaitExit(), 0);
}

// The message area and the socket are both set up, leaving the control file as the one thing
// missing.
TEST(ShellStationFolder, NoReadinessWhenTheControlFileFails) {
  Station station;
  station.CreateArea();
  NotifySocket notify(station.Scratch() / "notify");
  ASSERT_TRUE(notify.Bound());
  ScopedEnvironment socket("NOTIFY_SOCKET", (station.Scratch() / "notify").string());
  station.Start();
  EXPECT_EQ(station.WaitExit(), 1);
  // The child has already exited, and anything it sent would be waiting in the socket, so a short
  // time is enough to show that nothing came.
  EXPECT_FALSE(notify.Receive(100).has_value());
}

}  // namespace
}  // namespace tolvane::test
