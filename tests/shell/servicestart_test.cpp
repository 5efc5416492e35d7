// Tolvane started by a service manager (NOTIFY_SOCKET set, as systemd does
// for a unit of Type=notify): a message area that is not there yet is
// waited for, and the wait shows in the service's status; and standard
// error handed to a file of the station once start-up is over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "station.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> OneNode = {
    NetworkLine("station", "127.0.0.1", "user", "pw", "a@b", "c@d", true),
};

TEST(ShellServiceStart, AnAreaNotThereYetIsWaitedForAndThenServed) {
  Station station;
  station.WriteControl(OneNode);
  NotifySocket manager(station.Scratch() / "notify");
  {
    ScopedEnvironment notify("NOTIFY_SOCKET", manager.str());
    station.Start();
  }
  // Up, and saying what it waits for; no start-up box, no log yet.
  EXPECT_TRUE(manager.WaitFor("READY=1"));
  EXPECT_TRUE(manager.WaitFor(
      "STATUS=Waiting for the coordinator's message area (error 1: it does not exist yet)"));
  EXPECT_TRUE(station.WaitForError("Tolvane: waiting for the coordinator's message area"))
      << station.Errors();
  EXPECT_EQ(station.Errors().find("Unable to attach message area"), std::string::npos);
  EXPECT_TRUE(station.LogFiles().empty());

  station.CreateArea();
  EXPECT_TRUE(manager.WaitFor("STATUS=Attached to the coordinator's message area"));
  EXPECT_GE(station.WaitForLine("Drovan has allocated shared memory"), 0) << station.Output();
  CMessage identify = station.Call(OpIdentify);
  EXPECT_EQ(identify.argCount, 5);
  EXPECT_EQ(identify.ArgInt(1), station.Pid());

  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
}

TEST(ShellServiceStart, WhatEndsOrSkipsTheWait) {
  struct Case {
    const char* name;
    bool controlFile;
    bool underManager;
    int exitCode;
    const char* error;  // on standard error
  } cases[] = {
      // Nothing to wait for: the control file fails the start at once.
      {"unusable control file", false, true, 1,
       "Unable to read, or errors in, control file TolvaneControlFile.txt"},
      // Started by hand: stand-alone for the whole run, as ever.
      {"by hand", true, false, 0, "Unable to attach message area; error 1"},
      // The stop is heard during the wait.
      {"stopped while waiting", true, true, 0, "waiting for the coordinator's message area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    if (c.controlFile) station.WriteControl(OneNode);
    NotifySocket manager(station.Scratch() / "notify");
    {
      ScopedEnvironment notify("NOTIFY_SOCKET",
                               c.underManager ? std::optional(manager.str()) : std::nullopt);
      station.Start();
    }
    EXPECT_TRUE(station.WaitForError(c.error)) << station.Errors();
    if (c.exitCode == 0) {
      std::this_thread::sleep_for(200ms);
      station.Signal(SIGTERM);
    }
    EXPECT_EQ(station.WaitExit(10s), c.exitCode);
    EXPECT_EQ(station.Errors().find("waiting for the coordinator") == std::string::npos,
              c.controlFile == false || !c.underManager)
        << station.Errors();
  }
}

// A port on 127.0.0.1 where nothing listens: connecting is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The mail library's trace is written to standard error when a mail fails.
std::vector<std::string> StationWithAMailServerNobodyServes(const ClosedPort& nobody) {
  return {NetworkLine("station", "127.0.0.1", "user", "pw", "a@b", "c@d", true),
          NetworkLine("mail", "smtp://127.0.0.1:" + std::to_string(nobody.port()), "mailer", "pw",
                      "ops@example.test", "station@example.test")};
}

TEST(ShellServiceStart, StandardErrorGoesToTheNamedFileOnceStartUpIsOver) {
  ClosedPort nobody;
  Station station;
  station.WriteControl(StationWithAMailServerNobodyServes(nobody));
  station.CreateArea();
  station.StartAndWaitReady({"--headless", "--stderr-file", "mail-trace.txt"});
  CMessage reply = station.Call(OpEmailSend, {"", "", "", "Subject", "a line"}, 1);
  EXPECT_EQ(reply.result, 0);
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  // Named from the station folder, appended to.
  std::string trace = ReadWholeFile(station.Folder() / "mail-trace.txt");
  EXPECT_NE(trace.find("curl_easy_perform() failed: "), std::string::npos) << trace;
  EXPECT_EQ(station.Errors().find("curl_easy_perform()"), std::string::npos) << station.Errors();
}

TEST(ShellServiceStart, AStandardErrorFileThatCannotBeOpenedIsSaidAndDoneWithout) {
  ClosedPort nobody;
  Station station;
  station.WriteControl(StationWithAMailServerNobodyServes(nobody));
  station.CreateArea();
  station.StartAndWaitReady({"--headless", "--stderr-file=missing/mail-trace.txt"});
  EXPECT_TRUE(station.WaitForError("Tolvane: cannot append standard error to " +
                                   (station.Folder() / "missing/mail-trace.txt").string() +
                                   ": No such file or directory; it stays where it was\n"))
      << station.Errors();
  CMessage reply = station.Call(OpEmailSend, {"", "", "", "Subject", "a line"}, 1);
  EXPECT_EQ(reply.result, 0);
  EXPECT_TRUE(station.WaitForError("curl_easy_perform() failed: ")) << station.Errors();
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
}

}  // namespace
}  // namespace tolvane::test
