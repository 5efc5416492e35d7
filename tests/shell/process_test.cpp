// Tolvane as a real process: start-up, the request loop, the dispatcher and
// the handlers that need no remote server, driven by the test acting as the
// coordinator on a private namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <thread>
#include <sstream>
#include <fstream>
#include <functional>
#include <regex>

#include "messaging/messagearea.h"
#include "station.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> ThreeNodes = {
    NetworkLine("station", "127.0.0.1", "user", "pw", "a@b", "c@d", true),
    NetworkLine("archive", "sftp:127.0.0.1:2222"),
    NetworkLine("mail", "smtp://127.0.0.1:2525", "mailer", "pw", "ops@example.test",
                "station@example.test"),
};

// The build stamp of a moment of local time, worked out here with the
// calendar: every month counts as 31 days, and summer time (from 02:00 on
// the second Sunday of March to 02:00 on the first Sunday of November)
// takes an hour off.
std::int32_t StampOf(std::time_t moment) {
  using namespace std::chrono;
  std::tm local{};
  localtime_r(&moment, &local);
  const int year = local.tm_year + 1900;
  const unsigned month = static_cast<unsigned>(local.tm_mon) + 1;
  auto sunday = [year](std::chrono::month m, unsigned n) {
    return static_cast<unsigned>(
        year_month_day(sys_days(std::chrono::year(year) / m / Sunday[n])).day());
  };
  // (month, day, hour) as one number that orders like the moments.
  auto key = [](unsigned m, unsigned d, int h) { return (m * 100 + d) * 100 + h; };
  const auto now = key(month, static_cast<unsigned>(local.tm_mday), local.tm_hour);
  const bool summer = now >= key(3, sunday(March, 2), 2) && now < key(11, sunday(November, 1), 2);
  std::uint32_t stamp = static_cast<std::uint32_t>(year - 2000) * 12u + (month - 1);
  stamp = stamp * 31u + static_cast<std::uint32_t>(local.tm_mday - 1);
  stamp = ((stamp * 24u + static_cast<std::uint32_t>(local.tm_hour)) * 60u +
           static_cast<std::uint32_t>(local.tm_min)) * 60u +
          static_cast<std::uint32_t>(local.tm_sec);
  return static_cast<std::int32_t>(summer ? stamp - 3600u : stamp);
}

// Whether `stamp` is the build stamp of Tolvane's message area code: the
// stamp of a moment at most half an hour before its object file was written
// (the compiler reads the clock as it starts on the file).
bool IsStampOfAreaBuild(std::int32_t stamp) {
  std::string objects = TOLVANE_AREA_OBJECTS;
  std::string object;
  for (std::size_t start = 0; start <= objects.size();) {
    std::size_t end = std::min(objects.find('|', start), objects.size());
    std::string candidate = objects.substr(start, end - start);
    if (candidate.find("messagearea.cpp") != std::string::npos) object = candidate;
    start = end + 1;
  }
  struct stat info {};
  if (object.empty() || stat(object.c_str(), &info) != 0) {
    ADD_FAILURE() << "no object file of the message area in " << objects;
    return false;
  }
  for (std::time_t moment = info.st_mtime; moment >= info.st_mtime - 1800; --moment)
    if (StampOf(moment) == stamp) return true;
  return false;
}

// The lines from `first` on, as many as `expected` holds.
std::vector<std::string> Slice(const std::vector<std::string>& lines, int first, std::size_t n) {
  if (first < 0 || static_cast<std::size_t>(first) >= lines.size()) return {};
  std::size_t end = std::min(lines.size(), static_cast<std::size_t>(first) + n);
  return std::vector<std::string>(lines.begin() + first, lines.begin() + end);
}

TEST(ShellProcess, StartupListingFromAnotherWorkingDirectory) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  std::vector<std::string> lines = station.LogLines();
  ASSERT_GE(lines.size(), 12u) << station.Output();
  EXPECT_EQ(lines[0], "Starting Tolvane v0.07  12/16/13");
  EXPECT_EQ(lines[1], "Startup delay was 0 sec");
  std::regex banner("Process ID=" + std::to_string(station.Pid()) +
                    "  UTC is \\d{4}-\\d{1,2}-\\d{1,2}  \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d; local time is "
                    "\\d{4}-\\d{1,2}-\\d{1,2}  \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\S+ \\(diff=-?\\d+ min\\)");
  EXPECT_TRUE(std::regex_match(lines[2], banner)) << lines[2];
  std::vector<std::string> expected = {
      "Drovan has allocated shared memory",
      "Variables from control file, TolvaneControlFile.txt:",
      "MessageDirectory is \"/data/messages\"",
      " 0* Name = \"station\"  Protocol = ftp",
      " 1  Name = \"archive\"  Protocol = sftp",
      " 2  Name = \"mail\"  Protocol = SMTP",
      "       default 'to' = \"ops@example.test\"",
      "       default 'from' = \"station@example.test\"",
      "SMTP server is \"mail\"",
  };
  EXPECT_EQ(Slice(lines, 3, expected.size()), expected);
  // No message box on the way.
  EXPECT_EQ(station.Errors(), "");

  // Init shows the executable's folder, though it was started elsewhere.
  CMessage reply = station.Call(OpInit);
  EXPECT_EQ(reply.result, 0);
  std::string folder = station.Folder().string();
  EXPECT_GE(station.WaitForLine("Current directory is " + folder +
                                "  Length=" + std::to_string(folder.size())),
            0)
      << station.Output();
}

TEST(ShellProcess, NoSmtpNodeAndTwoSmtpNodes) {
  {
    Station station;
    station.WriteControl({NetworkLine("archive", "sftp:127.0.0.1")});
    station.CreateArea();
    station.StartAndWaitReady();
    std::vector<std::string> lines = station.LogLines();
    EXPECT_EQ(lines.back(), "No SMTP server; email will not be functional");
    CMessage reply = station.Call(OpIdentify);
    EXPECT_EQ(reply.argCount, 5);
    EXPECT_EQ(reply.ArgInt(3), 1);
    EXPECT_EQ(reply.ArgInt(4), -1);

    // Without a mail node Email_Send answers 2 with one line, and sends nothing.
    std::size_t before = station.LogLines().size();
    reply = station.Call(OpEmailSend, {"", "", "", "subject", "body"}, 1);
    EXPECT_EQ(reply.result, 2);
    int error = station.WaitForLine(
        "Error: no SMTP server specified in network list Serial=" + std::to_string(reply.serial),
        before);
    EXPECT_GE(error, 0) << station.Output();
    lines = station.LogLines();
    for (std::size_t i = before; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("Send email", 0), std::string::npos) << lines[i];
  }
  {
    Station station;
    station.WriteControl({NetworkLine("first", "smtp:127.0.0.1", "u", "p", "t1@x", "f1@x"),
                          NetworkLine("second", "smtp:127.0.0.2", "u", "p", "t2@x", "f2@x")});
    station.CreateArea();
    station.StartAndWaitReady();
    std::vector<std::string> lines = station.LogLines();
    std::vector<std::string> expected = {
        " 0  Name = \"first\"  Protocol = SMTP",  "       default 'to' = \"t1@x\"",
        "       default 'from' = \"f1@x\"",        " 1  Name = \"second\"  Protocol = SMTP",
        "       default 'to' = \"t2@x\"",          "       default 'from' = \"f2@x\"",
        "SMTP server is \"first\"",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
    CMessage reply = station.Call(OpIdentify);
    EXPECT_EQ(reply.ArgInt(3), 2);
    EXPECT_EQ(reply.ArgInt(4), 0);
  }
}

TEST(ShellProcess, NoOpIdentifyAndUnknownCodesWithTheirLinesAndReplies) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();

  std::size_t before = station.LogLines().size();
  std::int32_t serial = station.Send(OpNoOp);
  std::optional<CMessage> ack = station.TakeReply(serial);
  std::optional<CMessage> reply = station.TakeReply(serial);
  ASSERT_TRUE(ack && reply);
  // The acknowledgement first, a copy of the request with result 0; then
  // the completion reply with both flags cleared.
  EXPECT_EQ(ack->to, Drovan);
  EXPECT_EQ(ack->from, Tolvane);
  EXPECT_EQ(ack->op, OpNoOp);
  EXPECT_EQ(ack->wantsAck, 1);
  EXPECT_EQ(ack->wantsReply, 1);
  EXPECT_EQ(ack->result, 0);
  EXPECT_EQ(reply->to, Drovan);
  EXPECT_EQ(reply->from, Tolvane);
  EXPECT_EQ(reply->op, OpNoOp);
  EXPECT_EQ(reply->wantsAck, 0);
  EXPECT_EQ(reply->wantsReply, 0);
  EXPECT_EQ(reply->result, 0);
  ASSERT_GE(station.WaitForLine("Error from operation=0", before), 0);
  std::vector<std::string> expected = {
      "* Received message from Drovan: op=NoOp  serial=" + std::to_string(serial),
      "No Op code",
      "Error from operation=0",
  };
  EXPECT_EQ(Slice(station.LogLines(), static_cast<int>(before), 3), expected);

  // Identify: the five integers.
  before = station.LogLines().size();
  reply = station.Call(OpIdentify);
  EXPECT_EQ(reply->result, 0);
  EXPECT_EQ(reply->argCount, 5);
  EXPECT_EQ(reply->ArgInt(0), 7);
  EXPECT_EQ(reply->ArgInt(1), station.Pid());
  EXPECT_TRUE(IsStampOfAreaBuild(reply->ArgInt(2))) << reply->ArgInt(2);
  EXPECT_EQ(reply->ArgInt(3), 3);
  EXPECT_EQ(reply->ArgInt(4), 2);
  // (The reply can come before the echo of the lines: the next slice starts after them.)
  ASSERT_GE(station.WaitForLine("Error from operation=0", before), 0);

  // Codes outside Tolvane's block: result 1, and no handler line between
  // the received line and the result line.
  for (std::int32_t op : {66, 82, 0, -5}) {
    before = station.LogLines().size();
    reply = station.Call(op);
    EXPECT_EQ(reply->result, 1) << op;
    EXPECT_EQ(reply->op, op);
    ASSERT_GE(station.WaitForLine("Error from operation=1", before), 0);
    std::vector<std::string> lines = Slice(station.LogLines(), static_cast<int>(before), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("* Received message from Drovan: op=") +
                            OpName(Tolvane, op) + "  serial=" + std::to_string(reply->serial));
    EXPECT_EQ(lines[1], "Error from operation=1");
  }

  // Email_SetServer: its one line.
  before = station.LogLines().size();
  reply = station.Call(OpEmailSetServer, {"ignored"});
  EXPECT_EQ(reply->result, 0);
  EXPECT_GE(station.WaitForLine("EMAIL_SETSERVER not yet implemented in Tolvane", before), 0);
}

TEST(ShellProcess, FlagsDecideWhatIsSentBack) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  struct Case {
    bool ack, reply;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    Station::Request request;
    request.ack = c.ack;
    request.reply = c.reply;
    std::size_t before = station.LogLines().size();
    std::int32_t serial = station.Send(request);
    ASSERT_GE(station.WaitForLine("Error from operation=0", before), 0);
    // A NoOp that closes the case: its answers follow this request's.
    CMessage closing = station.Call(OpNoOp);
    std::vector<CMessage> answers;
    while (auto m = station.TakeReply(serial, 200ms)) answers.push_back(*m);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(c.ack) + static_cast<std::size_t>(c.reply));
    if (c.ack) {
      EXPECT_EQ(answers[0].wantsReply, c.reply ? 1 : 0);
    }
    if (c.reply) {
      EXPECT_EQ(answers.back().wantsAck, 0);
    }
    EXPECT_EQ(closing.result, 0);
  }
}

TEST(ShellProcess, RequestsFromAnotherSenderStayUntouched) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  Station::Request fromLenwick;
  fromLenwick.from = Lenwick;
  std::int32_t foreign = station.Send(fromLenwick);
  CMessage reply = station.Call(OpNoOp);
  EXPECT_EQ(reply.result, 0);
  std::vector<QueuedMessage> queued = station.Coordinator().ListQueue(Tolvane);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].message.serial, foreign);
  EXPECT_EQ(queued[0].message.from, Lenwick);
  for (const std::string& line : station.LogLines())
    EXPECT_EQ(line.find("from Lenwick"), std::string::npos) << line;
  EXPECT_FALSE(station.TakeReply(foreign, 200ms).has_value());
}

TEST(ShellProcess, RequestsQueuedBeforeStartAreServedInOrderInOnePass) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  std::int32_t first = station.Send(OpNoOp);
  std::int32_t second = station.Send(OpIdentify);
  std::int32_t third = station.Send(OpInit);
  station.StartAndWaitReady();
  ASSERT_GE(station.WaitForLineStart("* Received message from Drovan: op=Init"), 0);
  std::vector<std::string> lines = station.LogLines();
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  auto a = at("* Received message from Drovan: op=NoOp  serial=" + std::to_string(first));
  auto b = at("* Received message from Drovan: op=Identify  serial=" + std::to_string(second));
  auto c = at("* Received message from Drovan: op=Init  serial=" + std::to_string(third));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[a + 1], "No Op code");
  EXPECT_EQ(lines[a + 2], "Error from operation=0");
  EXPECT_EQ(lines[b + 1], "Error from operation=0");
  // Answers in the same order: ack and reply of each, request by request.
  std::vector<std::int32_t> order;
  for (int i = 0; i < 6; ++i) {
    auto m = station.TakeReply(0, 10s);
    ASSERT_TRUE(m.has_value());
    order.push_back(m->serial);
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{first, first, second, second, third, third}));
}

// User and system time that process `pid` has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is
  // field 3, utime 14 and stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(ShellProcess, StandAloneWithoutTheAreaAndTheExitWay) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.StartAndWaitReady();
  EXPECT_NE(station.Errors().find("Unable to attach message area; error 1\nTolvane will operate "
                                  "stand-alone"),
            std::string::npos)
      << station.Errors();
  std::vector<std::string> lines = station.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tolvane is running stand-alone"), lines.end());

  // With no queue to wait on it waits for its signal, it does not spin.
  double before = CpuSeconds(station.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuSeconds(station.Pid()) - before, 0.3);

  // SIGTERM takes the EXIT way: the log is closed into its file, status 0.
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  std::vector<std::filesystem::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string file = ReadWholeFile(files[0]);
  EXPECT_NE(file.find(" Tolvane is running stand-alone\n"), std::string::npos);
  EXPECT_NE(file.find(" * END OF LOG *\n"), std::string::npos) << file;
}

TEST(ShellProcess, AreaThatCannotBeMappedMeansStandAlone) {
  Station station;
  station.WriteControl(ThreeNodes);
  // An object of the area's name too small to hold the header.
  std::string name = "/";
  name.append(std::getenv("YARROWBY_NAMESPACE")).append(MessageAreaName);
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 16), 0);
  close(fd);
  station.StartAndWaitReady();
  EXPECT_NE(station.Errors().find("Unable to attach message area; error 2\n"), std::string::npos)
      << station.Errors();
  // The listing tells how Tolvane really runs: it takes no request.
  std::vector<std::string> lines = station.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tolvane is running stand-alone"), lines.end());
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
}

TEST(ShellProcess, TextsLongerThanTheirBufferAreRefused) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  struct Case {
    std::int32_t op;
    std::size_t length;
    std::string line;
    std::int32_t result;
  } cases[] = {
      {OpSendFile, 600, "Error 2 unpacking send file message Serial=", 0},
      {OpFetchFile, 600, "Error 2 unpacking fetch file message  Serial=", 0},
      {OpEmailSend, 1100, "Error 2 unpacking email message  Serial=", 1},
  };
  for (const Case& c : cases) {
    std::size_t before = station.LogLines().size();
    CMessage reply = station.Call(c.op, {std::string(c.length, 'x'), "b", "c", "d", "e"});
    EXPECT_EQ(reply.result, c.result);
    EXPECT_GE(station.WaitForLine(c.line + std::to_string(reply.serial), before), 0)
        << station.Output();
  }
  // No piece of those texts is left to pass for a request.
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
  EXPECT_TRUE(station.Coordinator().ListQueue(Tolvane).empty());
}

TEST(ShellProcess, WithoutADisplayItRunsHeadlessAndSaysSo) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  unsetenv("QT_QPA_PLATFORM");
  station.StartAndWaitReady({});
  EXPECT_NE(station.Errors().find("no display can be opened; running without a window"),
            std::string::npos);
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
}

TEST(ShellProcess, WindowModeServesAndEndsTheExitWay) {
#ifndef TOLVANE_WINDOW_EXECUTABLE
  GTEST_SKIP() << "the window is not built";
#endif
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  std::filesystem::path runtime = station.Scratch() / "xdg";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  station.Start({});
  unsetenv("QT_QPA_PLATFORM");
  // The window shows the log; the coordinator sees the answers.
  CMessage reply = station.Call(OpIdentify);
  EXPECT_EQ(reply.argCount, 5);
  EXPECT_EQ(reply.ArgInt(1), station.Pid());
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  // It was the window (tolvane handed the process over to tolvane-window):
  // nothing fell back to headless, and no log line was echoed.
  EXPECT_EQ(station.Errors().find("running without a window"), std::string::npos)
      << station.Errors();
  EXPECT_TRUE(station.LogLines().empty()) << station.Output();
  std::vector<std::filesystem::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string file = ReadWholeFile(files[0]);
  EXPECT_NE(file.find(" * Received message from Drovan: op=Identify  serial="), std::string::npos);
  EXPECT_NE(file.find(" * END OF LOG *\n"), std::string::npos) << file;
}

TEST(ShellProcess, InterruptAlsoClosesTheLog) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  station.Call(OpNoOp);
  station.Signal(SIGINT);
  EXPECT_EQ(station.WaitExit(), 0);
  std::vector<std::filesystem::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string file = ReadWholeFile(files[0]);
  EXPECT_NE(file.find(" No Op code\n"), std::string::npos);
  EXPECT_NE(file.find(" * END OF LOG *\n"), std::string::npos) << file;
}

TEST(ShellProcess, SecondCopyIsRefusedAndLeavesTheFirstServing) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();

  // A second copy from the same folder, with a delay that it never waits.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string program = (station.Folder() / "tolvane").string();
    std::string log = (station.Scratch() / "second.txt").string();
    FILE* err = std::freopen(log.c_str(), "w", stderr);
    (void)err;
    execl(program.c_str(), program.c_str(), "--headless", "/DELAY:30", nullptr);
    _exit(127);
  }
  int status = 0;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadWholeFile(station.Scratch() / "second.txt")
                .find("Another copy of Tolvane is already running\n\nThis copy will exit when "
                      "you click OK"),
            std::string::npos);
  // The first copy still serves, and the second touched nothing.
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
  EXPECT_EQ(station.Coordinator().HeaderCopy().attached[Tolvane], 1);
}

TEST(ShellProcess, DelayOptionForms) {
  struct Case {
    std::vector<std::string> args;
    int seconds;
  } cases[] = {
      {{"--headless", "/delay:", "1"}, 1},
      {{"--headless", "/DELAY:-3"}, 0},
      {{"--headless", "/Delay:x"}, 0},
  };
  for (const Case& c : cases) {
    Station station;
    station.WriteControl(ThreeNodes);
    station.CreateArea();
    auto started = std::chrono::steady_clock::now();
    station.StartAndWaitReady(c.args);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.seconds));
    std::vector<std::string> lines = station.LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Startup delay was " + std::to_string(c.seconds) + " sec");
  }
}

TEST(ShellProcess, MissingOrDamagedControlFileEndsTheStart) {
  struct Case {
    const char* name;
    std::function<void(Station&)> prepare;
    const char* firstBox;
  } cases[] = {
      {"missing", [](Station&) {}, "The control file 'TolvaneControlFile.txt' was not found"},
      {"damaged",
       [](Station& s) {
         s.WriteControl(ThreeNodes);
         std::string text = ReadWholeFile(s.ControlFile());
         std::size_t at = text.find("Network\n") + 8;
         text[at] = text[at] == 'A' ? 'B' : 'A';  // one digit of the ciphertext
         WriteWholeFile(s.ControlFile(), text);
       },
       "Tolvane control file format is incorrect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    c.prepare(station);
    station.CreateArea();
    station.Start();
    EXPECT_EQ(station.WaitExit(), 1);
    std::string errors = station.Errors();
    std::size_t first = errors.find(c.firstBox);
    std::size_t second = errors.find(
        "Unable to read, or errors in, control file TolvaneControlFile.txt\nExiting");
    EXPECT_NE(first, std::string::npos) << errors;
    EXPECT_NE(second, std::string::npos) << errors;
    EXPECT_LT(first, second);
    // The new log file holds the listing, without closing lines.
    std::vector<std::filesystem::path> files = station.LogFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string file = ReadWholeFile(files[0]);
    EXPECT_NE(file.find(" Starting Tolvane v0.07  12/16/13\n"), std::string::npos) << file;
    EXPECT_NE(file.find(" No SMTP server; email will not be functional\n"), std::string::npos);
    EXPECT_EQ(file.find("END OF LOG"), std::string::npos);
  }
}

// The boxes of a headless start go to standard error: a faulty network line
// shows there without its passwords.
TEST(ShellProcess, FaultyControlLinesShowNoPasswordOnStandardError) {
  Station station;
  std::vector<std::string> lines = ThreeNodes;
  lines.push_back(R"(NetworkEntry"station""127.0.0.1""demo""Secret1""Secret2""a@b""c@d" 0 0)");
  lines.push_back(R"(NetworkEntry "n" "127.0.0.1" demo "Secret1" "Secret2" "a@b" "c@d" 0 0)");
  lines.push_back(R"(NetworkEntry "n" "h" "u" "Secret1" "Sec\"ret2" "a@b" "c@d" 0 0)");
  station.WriteControl(lines);
  station.CreateArea();
  station.StartAndWaitReady();
  std::string errors = station.Errors();
  EXPECT_NE(errors.find("begins with the unrecognized symbol \"********\""), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("ERROR in line \"NetworkEntry ********\""), std::string::npos);
  EXPECT_EQ(errors.find("Secret"), std::string::npos) << errors;
  EXPECT_EQ(station.Output().find("Secret"), std::string::npos);
}

TEST(ShellProcess, EmailTextWithTooFewStrings) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  // Three body lines announced, one given: the text ends before the end of
  // string 5 (string 5 itself may be the empty text at the very end).
  std::size_t before = station.LogLines().size();
  CMessage reply = station.Call(OpEmailSend, {"to@x", "from@x", "", "subject", "one"}, 3);
  EXPECT_EQ(reply.result, 1);
  EXPECT_GE(station.WaitForLine("Error 6 unpacking email message  Serial=" +
                                    std::to_string(reply.serial),
                                before),
            0)
      << station.Output();
}

TEST(ShellProcess, LogRequests) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();

  // LogClose: the log goes to its file with the end line.
  std::size_t before = station.LogLines().size();
  EXPECT_EQ(station.Call(OpLogClose).result, 0);
  ASSERT_GE(station.WaitForLine("Log file close", before), 0);
  std::vector<std::filesystem::path> files = station.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadWholeFile(files[0]).find(" * END OF LOG *\n"), std::string::npos);

  // LogOpen after a close: the previous name is empty.
  before = station.LogLines().size();
  EXPECT_EQ(station.Call(OpLogOpen).result, 0);
  int open = station.WaitForLineStart("Log file open: Tolvane  . \\ Tolvane_", before);
  ASSERT_GE(open, 0) << station.Output();
  EXPECT_EQ(station.LogLines()[open + 1], "Previous log file: ");

  // LogDirChg to a folder of the test's, code byte 0: naming code 1.
  std::string target = station.Scratch().string();
  Station::Request change;
  change.op = OpLogDirChg;
  change.text = ArgumentText({"", target});
  change.pieceCode = 0;
  before = station.LogLines().size();
  std::int32_t serial = station.Send(change);
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  int changed = station.WaitForLine("Log file directory changed from . to " + target, before);
  ASSERT_GE(changed, 0) << station.Output();
  EXPECT_EQ(station.LogLines()[changed + 1], "Log file name is Tolvane.txt");

  // The same directory again: it remains.
  before = station.LogLines().size();
  serial = station.Send(change);
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  EXPECT_GE(station.WaitForLine("Log file directory remains " + target, before), 0);

  // The exit way writes the lines since into the new folder's file.
  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  std::string moved = ReadWholeFile(station.Scratch() / "Tolvane.txt");
  EXPECT_NE(moved.find(" Log file directory remains " + target + "\n"), std::string::npos)
      << moved;
  EXPECT_NE(moved.find(" * END OF LOG *\n"), std::string::npos);
}

// LogDirChg with a text it cannot use says so with the request's serial,
// as the other handlers do for theirs, and leaves the log where it is.
TEST(ShellProcess, LogDirChgWithAnUnusableTextSaysSo) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  const std::string text = ArgumentText({"", station.Scratch().string()});
  struct Case {
    const char* name;
    std::function<std::int32_t()> send;
    int error;
  } cases[] = {
      {"longer than its buffer",
       [&] {
         return station.Send(OpLogDirChg, {std::string(600, 'x'), "/tmp"});
       },
       2},
      {"broken off: its first record is a later piece",
       [&] {
         CMessage piece;
         piece.to = Tolvane;
         piece.from = Drovan;
         piece.op = OpLogDirChg;
         piece.wantsAck = piece.wantsReply = 1;
         piece.SetPieceHeader(1, true, 0, static_cast<std::uint16_t>(text.size()));
         std::memcpy(piece.PieceData(), text.data(), text.size());
         EXPECT_EQ(station.Coordinator().Enqueue(piece, true), 0);
         return piece.serial;
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = station.LogLines().size();
    std::int32_t serial = c.send();
    ASSERT_TRUE(station.TakeReply(serial).has_value());
    std::optional<CMessage> reply = station.TakeReply(serial);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, 0);
    EXPECT_GE(station.WaitForLine(
                  "Error " + std::to_string(c.error) +
                      " unpacking log directory change message  Serial=" + std::to_string(serial),
                  before),
              0)
        << station.Output();
    EXPECT_EQ(station.WaitForLineStart("Log file directory", before, 200ms), -1);
  }
}

// The shell splits LogDirChg's text: one that ends inside its first string
// holds no directory, which the log is told in a line of its own, and the
// directory stays.
TEST(ShellProcess, LogDirChgWhoseTextHoldsNoDirectoryKeepsTheDirectory) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  Station::Request change;
  change.op = OpLogDirChg;
  change.text = "suffix only";  // no NUL: the suffix never ends
  std::size_t before = station.LogLines().size();
  const std::int32_t serial = station.Send(change);
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  EXPECT_GE(station.WaitForLine(
                "Log directory not changed: the request's text holds no directory", before),
            0)
      << station.Output();
  EXPECT_GE(station.WaitForLineStart("Log file directory remains", before), 0) << station.Output();
}

// A named pipe planted where the log file goes: the batch refuses it at
// once and says so, and Tolvane goes on serving. (Opened for writing, the
// pipe would hold Tolvane until somebody read it.)
TEST(ShellProcess, NamedPipeAtTheLogFilesPathDoesNotHoldTolvane) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  Fifo fifo(station.Scratch() / "Tolvane.txt");
  Station::Request change;  // code byte 0: the file is Tolvane.txt
  change.op = OpLogDirChg;
  change.text = ArgumentText({"", station.Scratch().string()});
  std::int32_t serial = station.Send(change);
  ASSERT_TRUE(station.TakeReply(serial).has_value());
  ASSERT_TRUE(station.TakeReply(serial).has_value());

  std::size_t before = station.LogLines().size();
  serial = station.Send(OpLogClose);
  ASSERT_TRUE(station.TakeReply(serial, 10s).has_value());
  EXPECT_TRUE(station.TakeReply(serial, 10s).has_value());
  EXPECT_GE(station.WaitForLine(
                "Log file " + fifo.str() + " could not be written: not a regular file", before, 5s),
            0)
      << station.Output();
  EXPECT_EQ(station.Call(OpNoOp, {}, 0, 10s).result, 0);
}

TEST(ShellProcess, MultiPieceTextWhoseLastPieceNeverComes) {
  Station station;
  station.WriteControl(ThreeNodes);
  station.CreateArea();
  station.StartAndWaitReady();
  Station::Request fetch;
  fetch.op = OpFetchFile;
  fetch.text = ArgumentText({"archive", "/remote", "file.dat", "/tmp", "local.dat"});
  fetch.pieceSize = 10;
  fetch.withLastPiece = false;
  std::size_t before = station.LogLines().size();
  auto sent = std::chrono::steady_clock::now();
  std::int32_t serial = station.Send(fetch);
  ASSERT_TRUE(station.TakeReply(serial).has_value());  // the acknowledgement at once
  std::optional<CMessage> reply = station.TakeReply(serial, 45s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 29s);
  EXPECT_EQ(reply->result, 0);
  // The echo of the request's lines is written once it has been answered.
  EXPECT_GE(station.WaitForLine("Error from operation=0", before), 0);
  std::vector<std::string> lines = station.LogLines();
  std::vector<std::string> expected = {
      "* Received message from Drovan: op=FetchFile  serial=" + std::to_string(serial),
      "Error 1 receiving fetch file message  Serial=" + std::to_string(serial),
      "Error from operation=0",
  };
  EXPECT_EQ(Slice(lines, static_cast<int>(before), 3), expected);
  // Tolvane still serves.
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
}

}  // namespace
}  // namespace tolvane::test
