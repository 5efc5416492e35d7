// FtpClient over the faults of a field link, made by pyftpdlib on
// 127.0.0.1: stalls in every phase, data connections cut mid-file, a
// bandwidth limit, sources that never end, and a stop asked for while a
// transfer hangs. Short limits come through the environment, as an
// operator would set them in tolvane.conf.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "net/ftpclient.h"
#include "nettestutil.h"
#include "platform/stoprequest.h"
#include "process.h"
#include "testservers.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file of `size` bytes whose content does not matter (sparse).
void MakeSparseFile(const fs::path& path, std::uintmax_t size) {
  WriteWholeFile(path, "");
  fs::resize_file(path, size);
}

// The short limits of these tests; no retry unless a test asks for them.
class FtpFieldLinkTest : public ::testing::Test {
 protected:
  ScopedEnvironment stall{"TOLVANE_TRANSFER_STALL_SECONDS", "2"};
  ScopedEnvironment connect{"TOLVANE_TRANSFER_CONNECT_SECONDS", "2"};
  ScopedEnvironment retries{"TOLVANE_TRANSFER_RETRIES", "0"};
  ScopedEnvironment bandwidth{"TOLVANE_BANDWIDTH_LIMIT", "off"};
  TempDir local;
};

// Each phase that can hang ends with 28 once nothing has moved for the
// stall limit (or the connection is not up within the connect limit), and
// the line says where it stood.
TEST_F(FtpFieldLinkTest, EveryStallEndsWith28AndSaysWhere) {
  enum class Step { Open, ChangeDirectory, Get, Put };
  struct Case {
    const char* stallOn;
    long long stallDataAfter;
    Step step;
    const char* line;
  } cases[] = {
      {"BANNER", -1, Step::Open, "FTP: no connection within 2 s"},
      {"PASS", -1, Step::Open, "FTP stalled: no byte moved for 2 s waiting for the reply to PASS"},
      {"CWD", -1, Step::ChangeDirectory,
       "FTP stalled: no byte moved for 2 s waiting for the reply to CWD"},
      {"EPRT", -1, Step::Get, "FTP stalled: no byte moved for 2 s waiting for the reply to EPRT"},
      {"", 100000, Step::Get, "FTP stalled: no byte moved for 2 s receiving the data of RETR"},
      {"", 100000, Step::Put, "FTP stalled: no byte moved for 2 s sending the data of STOR"},
  };
  MakeSparseFile(local / "big.bin", 64u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FtpServer server;
    FtpServer::Faults faults;
    faults.stallOn = c.stallOn;
    faults.stallDataAfter = c.stallDataAfter;
    ASSERT_TRUE(server.Start(faults)) << server.Error();
    MakeSparseFile(server.root() / "big.bin", 64u << 20);
    fs::create_directories(server.root() / "sub");

    FtpClient client;
    std::vector<std::string> notes;
    client.SetNoteSink([&](const std::string& line) { notes.push_back(line); });
    int result = -1;
    const auto start = Clock::now();
    ASSERT_TRUE(EndsWithin(
        30000,
        [&] {
          result = client.Open(server.ServerText(), server.user(), server.password());
          if (result != 0 || c.step == Step::Open) return;
          if (c.step == Step::ChangeDirectory) result = client.ChangeDirectory("sub");
          if (c.step == Step::Get) result = client.GetFile("big.bin", (local / "got.bin").string());
          if (c.step == Step::Put) result = client.PutFile((local / "big.bin").string(), "up.bin");
        },
        [] {}));
    EXPECT_GE(SecondsSince(start), 1.9);
    EXPECT_EQ(result, 28);
    EXPECT_EQ(client.ErrorText(), c.line);
    EXPECT_EQ(notes, std::vector<std::string>{c.line});
    EXPECT_FALSE(fs::exists(local / "got.bin"));
    EXPECT_EQ(FolderNames(local.path()), std::vector<std::string>{"big.bin"});
  }
}

// After a stall the client is not wedged: the next operation opens a new
// connection and works.
TEST_F(FtpFieldLinkTest, TheClientWorksAgainAfterAStall) {
  FtpServer stalling;
  FtpServer::Faults faults;
  faults.stallOn = "SIZE";
  ASSERT_TRUE(stalling.Start(faults)) << stalling.Error();
  WriteWholeFile(stalling.root() / "a.txt", "alpha");
  FtpServer good;
  ASSERT_TRUE(good.Start()) << good.Error();
  WriteWholeFile(good.root() / "a.txt", "alpha");

  FtpClient client;
  ASSERT_EQ(client.Open(stalling.ServerText(), stalling.user(), stalling.password()), 0);
  EXPECT_EQ(client.GetFile("a.txt", (local / "a.txt").string()), 28);
  ASSERT_EQ(client.Open(good.ServerText(), good.user(), good.password()), 0)
      << client.ErrorText();
  ASSERT_EQ(client.GetFile("a.txt", (local / "a.txt").string()), 0) << client.ErrorText();
  EXPECT_EQ(ReadWholeFile(local / "a.txt"), "alpha");
}

// A stop asked for while a transfer hangs (the stall limit far away) ends
// it at once with 42, leaving nothing behind; a stop asked for before a
// transfer starts ends it before anything is sent. A stop lasts for the
// process, so each case runs in a child of its own.
TEST_F(FtpFieldLinkTest, AStopEndsAHangingTransferAtOnce) {
  ScopedEnvironment longStall("TOLVANE_TRANSFER_STALL_SECONDS", "600");
  FtpServer server;
  FtpServer::Faults faults;
  faults.stallDataAfter = 100000;
  ASSERT_TRUE(server.Start(faults)) << server.Error();
  MakeSparseFile(server.root() / "big.bin", 64u << 20);
  MakeSparseFile(local / "big.bin", 64u << 20);

  enum class Step { Get, Put, StoppedBefore };
  for (Step step : {Step::Get, Step::Put, Step::StoppedBefore}) {
    SCOPED_TRACE(static_cast<int>(step));
    ChildProcess child([&](const ChildProcess::Ready&) {
      FtpClient client;
      if (client.Open(server.ServerText(), server.user(), server.password()) != 0) return 10;
      Clock::time_point asked{};
      std::thread stopper;
      if (step == Step::StoppedBefore) {
        RequestStop();
        asked = Clock::now();
      } else {
        stopper = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          asked = Clock::now();
          RequestStop();
        });
      }
      int result = step == Step::Put
                       ? client.PutFile((local / "big.bin").string(), "up.bin")
                       : client.GetFile("big.bin", (local / "got.bin").string());
      double late = SecondsSince(asked);
      if (stopper.joinable()) stopper.join();
      if (result != 42) return 11;
      if (late > 1.0) return 12;
      if (fs::exists(local / "got.bin") || FolderNames(local.path()).size() != 1) return 13;
      return 0;
    });
    EXPECT_EQ(child.Wait(30000), 0);
  }
  // The transfer asked for after the stop never reached the server.
  const std::string log = server.Log();
  EXPECT_EQ(CountOf(log, "<- RETR"), 1u) << log;
  EXPECT_EQ(CountOf(log, "<- STOR"), 1u) << log;
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// A data connection reset every 8 MiB: up and down, the file arrives byte
// for byte, each new attempt going on where the data the other side holds
// ends, so that not much more than the file crosses the link.
TEST_F(FtpFieldLinkTest, CutTransfersGoOnWhereTheDataEnds) {
  ScopedEnvironment threeRetries("TOLVANE_TRANSFER_RETRIES", "3");
  constexpr long long kMiB = 1 << 20;
  const std::string bytes = RandomBytes(20 * kMiB + 12345);
  const long long size = static_cast<long long>(bytes.size());
  FtpServer server;
  FtpServer::Faults faults;
  faults.cutDataAfter = 8 * kMiB;
  ASSERT_TRUE(server.Start(faults)) << server.Error();
  WriteWholeFile(local / "up.bin", bytes);
  WriteWholeFile(server.root() / "down.bin", bytes);

  FtpClient client;
  std::vector<std::string> notes;
  client.SetNoteSink([&](const std::string& line) { notes.push_back(line); });
  ASSERT_EQ(client.Open(server.ServerText(), server.user(), server.password()), 0);

  ASSERT_EQ(client.PutFile((local / "up.bin").string(), "up.bin"), 0) << client.ErrorText();
  EXPECT_TRUE(ReadWholeFile(server.root() / "up.bin") == bytes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].starts_with("Retry 1 of 3 after error ")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with(", from byte " + std::to_string(8 * kMiB))) << notes[0];
  EXPECT_TRUE(notes[1].starts_with("Retry 2 of 3 after error ")) << notes[1];
  EXPECT_TRUE(notes[1].ends_with(", from byte " + std::to_string(16 * kMiB))) << notes[1];

  notes.clear();
  ASSERT_EQ(client.GetFile("down.bin", (local / "down.bin").string()), 0) << client.ErrorText();
  EXPECT_TRUE(ReadWholeFile(local / "down.bin") == bytes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].starts_with("Retry 1 of 3 after error ")) << notes[0];
  EXPECT_TRUE(notes[1].starts_with("Retry 2 of 3 after error ")) << notes[1];

  ASSERT_TRUE(server.WaitForLog("RETR", 5000));
  int uploads = 0, appends = 0, downloads = 0;
  long long received = server.BytesMoved("STOR", &uploads) + server.BytesMoved("APPE", &appends);
  long long sent = server.BytesMoved("RETR", &downloads);
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(appends, 2);
  EXPECT_EQ(downloads, 3);
  EXPECT_LE(received, size * 13 / 10);
  EXPECT_LE(sent, size * 13 / 10);
  EXPECT_GE(received, size);
  EXPECT_GE(sent, size);
}

// The retries run out: the request's code is the last attempt's, and
// nothing of the download is left. A refusal by the server is no dropped
// connection and is not tried again.
TEST_F(FtpFieldLinkTest, RetriesRunOutOrAreNotForRefusals) {
  ScopedEnvironment twoRetries("TOLVANE_TRANSFER_RETRIES", "2");
  FtpServer server;
  FtpServer::Faults faults;
  faults.cutDataAfter = 1 << 20;
  ASSERT_TRUE(server.Start(faults)) << server.Error();
  WriteWholeFile(server.root() / "down.bin", RandomBytes(5 << 20));
  WriteWholeFile(local / "up.bin", RandomBytes(5 << 20));

  FtpClient client;
  std::vector<std::string> notes;
  client.SetNoteSink([&](const std::string& line) { notes.push_back(line); });
  ASSERT_EQ(client.Open(server.ServerText(), server.user(), server.password()), 0);
  int result = client.GetFile("down.bin", (local / "down.bin").string());
  EXPECT_NE(result, 0);
  EXPECT_EQ(client.LastError(), result);
  ASSERT_EQ(notes.size(), 2u) << result << " " << client.ErrorText();
  EXPECT_TRUE(notes[1].starts_with("Retry 2 of 2 after error ")) << notes[1];
  EXPECT_EQ(FolderNames(local.path()), std::vector<std::string>{"up.bin"});

  notes.clear();
  EXPECT_NE(client.PutFile((local / "up.bin").string(), "/missing/up.bin"), 0);
  EXPECT_TRUE(client.LastErrorIsServerRefusal()) << client.LastError() << client.ErrorText();
  EXPECT_NE(client.GetFile("absent.bin", (local / "absent.bin").string()), 0);
  EXPECT_TRUE(notes.empty()) << notes.front();
  ASSERT_TRUE(server.WaitForLog("<- SIZE absent.bin", 5000));
  EXPECT_EQ(CountOf(server.Log(), "<- SIZE absent.bin"), 1u);
}

}  // namespace
}  // namespace tolvane::test
