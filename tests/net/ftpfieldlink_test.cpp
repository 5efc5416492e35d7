// FtpClient over the faults of a field link, made by pyftpdlib on
// 127.0.0.1: stalls in every phase, data connections cut mid-file, a
// bandwidth limit, sources that never end, and a stop asked for while a
// transfer hangs. Short limits come through the environment, as an
// operator would set them in tolvane.conf.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "net/ftpclient.h"
#include "net/resumejournal.h"
#include "nettestutil.h"
#include "platform/stationfolder.h"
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
  ASSERT_EQ(client.Open(good.ServerText(), good.user(), good.password()), 0) << client.ErrorText();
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
      int result = step == Step::Put ? client.PutFile((local / "big.bin").string(), "up.bin")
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

// A data connection reset every 24 MiB: up and down, 64 MiB arrive byte
// for byte, each new attempt going on where the data the other side holds
// ends, so that not much more than the file crosses the link (what a reset
// takes with it is what was under way, a few MiB of socket buffers on this
// machine, whatever the file's size).
TEST_F(FtpFieldLinkTest, CutTransfersGoOnWhereTheDataEnds) {
  ScopedEnvironment threeRetries("TOLVANE_TRANSFER_RETRIES", "3");
  constexpr long long kMiB = 1 << 20;
  const std::string bytes = RandomBytes(64 * kMiB + 12345);
  const long long size = static_cast<long long>(bytes.size());
  FtpServer server;
  FtpServer::Faults faults;
  faults.cutDataAfter = 24 * kMiB;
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
  EXPECT_TRUE(notes[0].ends_with(", from byte " + std::to_string(24 * kMiB))) << notes[0];
  EXPECT_TRUE(notes[1].starts_with("Retry 2 of 3 after error ")) << notes[1];
  EXPECT_TRUE(notes[1].ends_with(", from byte " + std::to_string(48 * kMiB))) << notes[1];

  notes.clear();
  ASSERT_EQ(client.GetFile("down.bin", (local / "down.bin").string()), 0) << client.ErrorText();
  EXPECT_TRUE(ReadWholeFile(local / "down.bin") == bytes);
  // A reset may take with it what this side had received but not yet read,
  // so a loaded machine may need one attempt more than the cuts.
  ASSERT_GE(notes.size(), 2u);
  ASSERT_LE(notes.size(), 3u);
  for (std::size_t i = 0; i < notes.size(); ++i)
    EXPECT_TRUE(notes[i].starts_with("Retry " + std::to_string(i + 1) + " of 3 after error "))
        << notes[i];

  ASSERT_TRUE(server.WaitForLog("RETR", 5000));
  int uploads = 0, appends = 0, downloads = 0;
  long long received = server.BytesMoved("STOR", &uploads) + server.BytesMoved("APPE", &appends);
  long long sent = server.BytesMoved("RETR", &downloads);
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(appends, 2);
  EXPECT_EQ(downloads, static_cast<int>(notes.size()) + 1);
  std::printf("the server took %.3f times the file and sent %.3f times it\n",
              static_cast<double>(received) / static_cast<double>(size),
              static_cast<double>(sent) / static_cast<double>(size));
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

namespace tolvane::test {
namespace {

// bandwidth_limit holds both ways: an upload and a download at once, each
// for about 20 s, move no faster than the limit (10% allowed). How close
// to the limit they come is printed, not asserted: that is speed.
TEST_F(FtpFieldLinkTest, TheBandwidthLimitHoldsBothWays) {
  constexpr long long kLimit = 512 * 1024;
  ScopedEnvironment limit("TOLVANE_BANDWIDTH_LIMIT", "512k");
  const long long size = 20 * kLimit;
  FtpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  MakeSparseFile(server.root() / "down.bin", static_cast<std::uintmax_t>(size));
  MakeSparseFile(local / "up.bin", static_cast<std::uintmax_t>(size));

  struct Way {
    const char* name;
    int result = -1;
    double seconds = 0;
  } up{"up"}, down{"down"};
  auto run = [&](Way& way) {
    FtpClient client;
    if (client.Open(server.ServerText(), server.user(), server.password()) != 0) return;
    const auto start = Clock::now();
    way.result = &way == &up ? client.PutFile((local / "up.bin").string(), "up.bin")
                             : client.GetFile("down.bin", (local / "down.bin").string());
    way.seconds = SecondsSince(start);
  };
  std::thread upload([&] { run(up); });
  run(down);
  upload.join();
  for (const Way& way : {up, down}) {
    SCOPED_TRACE(way.name);
    ASSERT_EQ(way.result, 0);
    const double rate = static_cast<double>(size) / way.seconds;
    std::printf("%s: %.0f bytes/s against a limit of %lld (%.1f%%)\n", way.name, rate, kLimit,
                100.0 * rate / static_cast<double>(kLimit));
    EXPECT_LE(rate, 1.1 * static_cast<double>(kLimit));
  }
  EXPECT_EQ(fs::file_size(server.root() / "up.bin"), static_cast<std::uintmax_t>(size));
  EXPECT_EQ(fs::file_size(local / "down.bin"), static_cast<std::uintmax_t>(size));
}

// A source that goes on past the size it stated fails with 18 at once,
// and one that states none because it is no regular file (a device such
// as /dev/zero) is not fetched at all (78, the file is not there to
// fetch): nothing is kept of either.
TEST_F(FtpFieldLinkTest, EndlessSourcesFailAtOnce) {
  ScopedEnvironment threeRetries("TOLVANE_TRANSFER_RETRIES", "3");  // none is tried again
  FtpServer server;
  FtpServer::Faults faults;
  faults.endlessFile = "endless.bin";
  faults.deviceFile = "zero";
  ASSERT_TRUE(server.Start(faults)) << server.Error();
  WriteWholeFile(server.root() / "endless.bin", std::string(1000, 'e'));
  WriteWholeFile(server.root() / "zero", "");
  struct Case {
    const char* file;
    int result;
    const char* line;
  } cases[] = {
      {"endless.bin", 18,
       "Size check failed while fetching: the server sends more than the 1000 bytes it stated"},
      {"zero", 78, ""},
  };
  FtpClient client;
  ASSERT_EQ(client.Open(server.ServerText(), server.user(), server.password()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int result = -1;
    const auto start = Clock::now();
    ASSERT_TRUE(EndsWithin(
        20000, [&] { result = client.GetFile(c.file, (local / "got").string()); }, [] {}));
    std::printf("%s failed after %.3f s\n", c.file, SecondsSince(start));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(client.SizeCheckLine(), c.line);
    ASSERT_TRUE(server.WaitForLog("<- SIZE " + std::string(c.file), 5000));
    EXPECT_TRUE(FolderNames(local.path()).empty());
  }
}

// A download that does not fit in the space free on the local disk is not
// begun (the disk may be shared with the detector): 23, with a line that
// tells the sizes, and nothing written. The disk is a small file system
// mounted in a child's own mount namespace.
TEST_F(FtpFieldLinkTest, ADownloadLargerThanTheFreeSpaceIsNotBegun) {
  FtpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  WriteWholeFile(server.root() / "big.bin", RandomBytes(2 << 20));
  constexpr int cannotMount = 77;
  ChildProcess child([&](const ChildProcess::Ready&) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", local.path().c_str(), "tmpfs", 0, "size=1m") != 0)
      return cannotMount;
    FtpClient client;
    std::vector<std::string> notes;
    client.SetNoteSink([&](const std::string& line) { notes.push_back(line); });
    if (client.Open(server.ServerText(), server.user(), server.password()) != 0) return 10;
    const std::string target = (local / "big.bin").string();
    if (client.GetFile("big.bin", target) != 23) return 11;
    const std::string start = "Not enough free space for " + target + ": 2097152 bytes stated, ";
    if (notes.size() != 1 || !notes[0].starts_with(start) || client.ErrorText() != notes[0]) {
      std::fprintf(stderr, "notes: %s\n", notes.empty() ? "none" : notes[0].c_str());
      return 12;
    }
    if (!FolderNames(local.path()).empty()) return 13;
    return 0;
  });
  int exitCode = child.Wait(30000);
  if (exitCode == cannotMount) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// A transfer sent again after an attempt that stalled half way continues
// the partial copy only when it proves to be that attempt's, of this very
// source: the server's SIZE and MDTM, the local file's size and time, and
// for an upload the remote copy's last 64 KiB read back. A changed source,
// a foreign or shortened partial copy, one the journal does not know, or a
// server without MDTM starts from 0. Either way the file arrives byte for
// byte and the journal entry goes.
TEST_F(FtpFieldLinkTest, ResentTransferContinuesOnlyItsOwnPartialCopy) {
  constexpr long long kMiB = 1 << 20;
  const std::string bytes = RandomBytes(8 * kMiB, 5);
  const long long size = static_cast<long long>(bytes.size());
  const fs::path back = local / "back";
  fs::create_directories(back);
  auto partials = [&] {
    std::vector<fs::path> found;
    for (const std::string& name : FolderNames(back))
      if (name.starts_with(".tolvane-partial-")) found.push_back(back / name);
    return found;
  };
  net::ResumeJournal journal(StationDirectory() / net::kResumeJournalName);
  const net::ResumeKey downloadKey{net::TransferDirection::Download, "depot",
                                   (back / "f.bin").string(), "f.bin"};
  const net::ResumeKey uploadKey{net::TransferDirection::Upload, "depot",
                                 (local / "f.bin").string(), "f.bin"};
  struct Case {
    const char* what;
    bool upload;
    const char* refuse;                           // a command the server does not know
    std::function<void(const fs::path&)> meddle;  // with the server's copy, between the two
    bool resumes;
    bool foreignPartialStays = false;  // an old partial file, not this transfer's, is left
  };
  const Case cases[] = {
      {"upload, unchanged", true, "", [](const fs::path&) {}, true},
      {"upload, source changed", true, "",
       [&](const fs::path&) {
         std::string changed = bytes;
         changed[100] ^= 1;
         WriteWholeFile(local / "f.bin", changed);
       },
       false},
      {"upload, foreign remote copy", true, "",
       [](const fs::path& remote) {
         std::string foreign = ReadWholeFile(remote);
         foreign.back() ^= 1;
         WriteWholeFile(remote, foreign);
       },
       false},
      {"upload, server without MDTM", true, "MDTM", [](const fs::path&) {}, false},
      {"download, unchanged", false, "", [](const fs::path&) {}, true},
      {"download, source changed", false, "",
       [&](const fs::path& remote) {
         // The same bytes, written again: its time says it is another file.
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
         WriteWholeFile(remote, bytes);
       },
       false},
      {"download, partial file cut short", false, "",
       [&](const fs::path&) { fs::resize_file(partials().at(0), 1000); }, false},
      {"download, partial file the journal does not know", false, "",
       [&](const fs::path&) { journal.Remove(downloadKey); }, false, true},
      {"download, server without MDTM", false, "MDTM", [](const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& partial : partials()) fs::remove(partial);
    fs::remove(back / "f.bin");
    WriteWholeFile(local / "f.bin", bytes);
    FtpServer server;
    FtpServer::Faults faults;
    faults.stallDataAfter = 3 * kMiB;  // the first attempt's data only
    faults.faultyTransfers = 1;
    faults.refuse = c.refuse;
    ASSERT_TRUE(server.Start(faults)) << server.Error();
    const fs::path remote = server.root() / "f.bin";
    if (!c.upload) WriteWholeFile(remote, bytes);
    auto transfer = [&](FtpClient& client) {
      return c.upload ? client.PutFile((local / "f.bin").string(), "f.bin")
                      : client.GetFile("f.bin", (back / "f.bin").string());
    };

    {
      FtpClient first;
      ASSERT_EQ(first.Open(server.ServerText(), server.user(), server.password(), "depot"), 0);
      ASSERT_EQ(transfer(first), 28) << first.ErrorText();
    }
    EXPECT_FALSE(fs::exists(back / "f.bin"));
    if (!c.upload && c.refuse[0] == '\0') {
      ASSERT_EQ(partials().size(), 1u);
    }
    // The stalled transfer is logged once its connection is gone.
    ASSERT_TRUE(server.WaitForLog("completed=0", 10000)) << server.Log();
    const std::vector<fs::path> before = partials();
    c.meddle(remote);
    const char* command = c.upload ? "APPE" : "RETR";
    const long long movedBefore =
        server.BytesMoved(command) + (c.upload ? server.BytesMoved("STOR") : 0);

    FtpClient client;
    std::vector<std::string> notes;
    client.SetNoteSink([&](const std::string& line) { notes.push_back(line); });
    ASSERT_EQ(client.Open(server.ServerText(), server.user(), server.password(), "depot"), 0);
    ASSERT_EQ(transfer(client), 0) << client.ErrorText();
    ASSERT_TRUE(server.WaitForLog(c.upload ? "completed=1" : "RETR", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its log line
    const long long moved =
        server.BytesMoved(command) + (c.upload ? server.BytesMoved("STOR") : 0) - movedBefore;
    std::size_t resumed = 0;
    long long resumedAt = -1;
    for (const std::string& note : notes)
      if (note.starts_with("Resuming at byte ")) {
        ++resumed;
        resumedAt = std::atoll(note.c_str() + 17);
        EXPECT_TRUE(
            note.ends_with(" of " + std::to_string(size) + ", where an earlier attempt stopped"))
            << note;
      }
    if (c.resumes) {
      ASSERT_EQ(resumed, 1u);
      EXPECT_GT(resumedAt, 2 * kMiB);
      EXPECT_EQ(moved, size - resumedAt);
    } else {
      EXPECT_EQ(resumed, 0u) << notes.front();
      EXPECT_EQ(moved, size);
    }
    if (c.upload)
      EXPECT_TRUE(ReadWholeFile(remote) == ReadWholeFile(local / "f.bin"));
    else
      EXPECT_TRUE(ReadWholeFile(back / "f.bin") == bytes);
    // What is left beside the file: a partial file the journal did not
    // know stays as it was; none of this transfer's.
    std::vector<fs::path> left = partials();
    if (c.foreignPartialStays)
      EXPECT_EQ(left, before);
    else
      EXPECT_TRUE(left.empty());
    EXPECT_FALSE(journal.Find(c.upload ? uploadKey : downloadKey).has_value());
  }
}

}  // namespace
}  // namespace tolvane::test
