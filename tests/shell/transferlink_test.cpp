// SendFile and FetchFile over a poor link, through a real Tolvane: the
// test relay between its SSH client and OpenSSH's sshd stalls or cuts the
// connection. A stall is logged with the phase and the next request is
// served; each retry has its line; a Tolvane killed in the middle takes its
// SSH client with it, and the coordinator's resend continues the transfer
// where the data stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <thread>

#include "station.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr long long MiB = 1024 * 1024;

std::string Serial(std::int32_t serial) {
  return "  Serial=" + std::to_string(serial);
}

// The processes a process started that are still there (not ended, not
// waiting to be reaped).
std::vector<pid_t> LiveChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ignored)) {
    std::istringstream list(ReadWholeFile(task.path() / "children"));
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  return children;
}

// Whether a process is gone or ended (a zombie that nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class TransferLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ssh.Start()) << ssh.Error();
    remote = ssh.MakeHomeFolder("incoming");
    fs::create_directories(station.Scratch() / "tmp");
    settings.emplace_back("TMPDIR", (station.Scratch() / "tmp").c_str());
    settings.emplace_back("TOLVANE_TRANSFER_STALL_SECONDS", "2");
    settings.emplace_back("TOLVANE_TRANSFER_RETRIES", "0");
  }

  void StartRelay(const LinkFaults& faults) {
    ASSERT_TRUE(relay.Start(ssh.port(), faults)) << relay.Error();
    fs::path hosts = station.Scratch() / "known_hosts";
    ASSERT_TRUE(WriteKnownHostsForPort(ssh, relay.port(), hosts));
    settings.emplace_back("TOLVANE_KNOWN_HOSTS", hosts.c_str());
    station.WriteControl(
        {NetworkLine("archive", "sftp:" + relay.ServerText(), ssh.user(), ssh.password())});
    station.CreateArea();
  }
  std::vector<std::string> SendStrings(const std::string& file) const {
    return {station.Scratch().string(), file, "archive", remote.string(), file};
  }
  std::vector<std::string> FetchStrings(const std::string& file) const {
    return {"archive", remote.string(), file, (station.Scratch() / "back").string(), file};
  }
  // The SSH client of the running Tolvane, once it has one.
  pid_t SshClient() {
    for (int tries = 0; tries < 200; ++tries) {
      for (pid_t child : LiveChildrenOf(station.Pid()))
        if (ReadWholeFile("/proc/" + std::to_string(child) + "/comm") == "ssh\n") return child;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  SshServer ssh;
  Relay relay;
  Station station;
  fs::path remote;
  std::list<ScopedEnvironment> settings;
};

// A transfer that stalls is logged with where it stalled and answered; the
// requests behind it are served.
TEST_F(TransferLink, StalledTransferIsLoggedAndTheNextRequestIsServed) {
  StartRelay({.stallDown = 100, .faultyConnections = 1});
  WriteWholeFile(station.Scratch() / "frame.dat", "frame");
  station.StartAndWaitReady();

  CMessage reply = station.Call(OpSendFile, SendStrings("frame.dat"), 0, 30s);
  EXPECT_EQ(reply.result, 0);
  EXPECT_GE(station.WaitForLine("Timed out: no data moved for 2 s during the key exchange" +
                                Serial(reply.serial)),
            0)
      << station.Output();
  EXPECT_GE(station.WaitForLine("Error 28 sending file " + station.Scratch().string() +
                                "/frame.dat to \\\\archive\\" + remote.string() + "\\frame.dat" +
                                Serial(reply.serial)),
            0);
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
  reply = station.Call(OpSendFile, SendStrings("frame.dat"), 0, 30s);
  EXPECT_GE(station.WaitForLine("Sent file " + station.Scratch().string() +
                                "/frame.dat to \\\\archive\\" + remote.string() + "\\frame.dat" +
                                Serial(reply.serial)),
            0);
  EXPECT_EQ(ReadWholeFile(remote / "frame.dat"), "frame");
}

// Each retry of a transfer whose link was cut has a line of its own; the
// transfer then completes.
TEST_F(TransferLink, EachRetryHasItsLine) {
  // What the server has taken in but not yet written when the link ends
  // (up to SSH's window of 2 MiB) is lost and sent again: each attempt
  // gains at least 2 MiB.
  settings.emplace_back("TOLVANE_TRANSFER_RETRIES", "5");
  StartRelay({.cutAfter = 4 * MiB});
  const std::string bytes = RandomBytes(6 * MiB);
  WriteWholeFile(station.Scratch() / "big.dat", bytes);
  station.StartAndWaitReady();

  CMessage reply = station.Call(OpSendFile, SendStrings("big.dat"), 0, 60s);
  const int sent = station.WaitForLineStart("Sent file " + station.Scratch().string() + "/big.dat");
  ASSERT_GE(sent, 0) << station.Output();
  std::vector<std::string> retries;
  for (const std::string& line : station.LogLines())
    if (line.rfind("Retry ", 0) == 0) retries.push_back(line);
  ASSERT_GE(retries.size(), 1u) << station.Output();
  for (std::size_t i = 0; i < retries.size(); ++i)
    EXPECT_EQ(retries[i], "Retry " + std::to_string(i + 1) + " of 5 in " + std::to_string(1 << i) +
                              " s after error 79" + Serial(reply.serial));
  EXPECT_TRUE(ReadWholeFile(remote / "big.dat") == bytes);
}

// Tolvane killed half way through a transfer takes its SSH client with it;
// the request sent again continues where the data stopped and moves only
// what was missing.
TEST_F(TransferLink, ResendAfterAKilledTolvaneMovesOnlyWhatWasMissing) {
  settings.emplace_back("TOLVANE_TRANSFER_STALL_SECONDS", "60");
  const std::string bytes = RandomBytes(8 * MiB);
  fs::create_directories(station.Scratch() / "back");
  WriteWholeFile(station.Scratch() / "up.dat", bytes);
  WriteWholeFile(remote / "down.dat", bytes);
  StartRelay({});
  struct Case {
    const char* what;
    bool upload;
  } const cases[] = {{"upload", true}, {"download", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first connection stalls half way.
    ASSERT_TRUE(relay.SetFaults(c.upload
                                    ? LinkFaults{.stallUp = 4 * MiB, .faultyConnections = 1}
                                    : LinkFaults{.stallDown = 4 * MiB, .faultyConnections = 1}));
    ASSERT_TRUE(relay.ResetCount());
    station.StartAndWaitReady();
    const std::string file = c.upload ? "up.dat" : "down.dat";
    std::vector<std::string> strings = c.upload ? SendStrings(file) : FetchStrings(file);
    station.Send(c.upload ? OpSendFile : OpFetchFile, strings);
    ASSERT_TRUE(relay.WaitForCrossed(c.upload ? 4 * MiB : 0, c.upload ? 0 : 4 * MiB, 30000));
    // A checkpoint of the stalled transfer has passed.
    std::this_thread::sleep_for(1500ms);
    const pid_t client = SshClient();
    ASSERT_GT(client, 0);
    station.Kill();
    bool gone = false;
    for (int tries = 0; tries < 100 && !gone; ++tries) {
      gone = Ended(client);
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the SSH client outlived Tolvane";

    ASSERT_TRUE(relay.ResetCount());
    const std::size_t from = station.LogLines().size();
    station.Start();
    const std::int32_t serial = station.Send(c.upload ? OpSendFile : OpFetchFile, strings);
    ASSERT_TRUE(station.TakeReply(serial, 30s).has_value());  // the ack
    ASSERT_TRUE(station.TakeReply(serial, 60s).has_value());  // the reply
    const std::string done = c.upload
                                 ? "Sent file " + station.Scratch().string() + "/up.dat"
                                 : "Fetched file \\\\archive\\" + remote.string() + "\\down.dat";
    EXPECT_GE(station.WaitForLineStart(done, from), 0) << station.Output();
    EXPECT_GE(station.WaitForLineStart("Resuming at byte ", from), 0) << station.Output();
    Relay::Crossed crossed = relay.Count();
    const long long moved = c.upload ? crossed.up : crossed.down;
    EXPECT_LT(moved, 8 * MiB - 4 * MiB + MiB) << moved;
    if (c.upload)
      EXPECT_TRUE(ReadWholeFile(remote / "up.dat") == bytes);
    else
      EXPECT_TRUE(ReadWholeFile(station.Scratch() / "back" / "down.dat") == bytes);
    station.Kill();
  }
  // No partial file is left, and no password helper's folder.
  std::vector<std::string> back;
  for (const auto& entry : fs::directory_iterator(station.Scratch() / "back"))
    back.push_back(entry.path().filename().string());
  EXPECT_EQ(back, std::vector<std::string>{"down.dat"});
  EXPECT_TRUE(fs::is_empty(station.Scratch() / "tmp"));
}

// The password helper's folder of a Tolvane killed during the login is
// removed by the next transfer.
TEST_F(TransferLink, AskpassFolderOfAKilledTolvaneIsSwept) {
  settings.emplace_back("TOLVANE_TRANSFER_STALL_SECONDS", "60");
  StartRelay({.stallDown = 100, .faultyConnections = 1});
  WriteWholeFile(station.Scratch() / "frame.dat", "frame");
  station.StartAndWaitReady();
  station.Send(OpSendFile, SendStrings("frame.dat"));
  ASSERT_TRUE(relay.WaitForCrossed(0, 100, 30000));
  const pid_t client = SshClient();
  ASSERT_GT(client, 0);
  ASSERT_FALSE(fs::is_empty(station.Scratch() / "tmp"));
  station.Kill();
  ASSERT_FALSE(fs::is_empty(station.Scratch() / "tmp"));

  station.Start();
  const std::int32_t serial = station.Send(OpSendFile, SendStrings("frame.dat"));
  ASSERT_TRUE(station.TakeReply(serial, 30s).has_value());
  ASSERT_TRUE(station.TakeReply(serial, 60s).has_value());
  EXPECT_EQ(ReadWholeFile(remote / "frame.dat"), "frame");
  EXPECT_TRUE(fs::is_empty(station.Scratch() / "tmp"));
}

// SIGTERM while a request works for long - a transfer on a stalled link, a
// pack, an unpack - ends Tolvane within 2 s with status 0: the request
// says it was interrupted, the log is closed, the SSH client is gone and
// nothing half made stands under a final name.
TEST_F(TransferLink, StopDuringAStalledTransferAPackOrAnUnpackEndsTolvaneAtOnce) {
  settings.emplace_back("TOLVANE_TRANSFER_STALL_SECONDS", "60");
  // One packing thread, so that the pack and the unpack last long enough.
  settings.emplace_back("TOLVANE_FILE_THREADS", "1");
  StartRelay({});
  const fs::path scratch = station.Scratch();
  const fs::path dest = scratch / "dest";
  fs::create_directories(scratch / "back");
  fs::create_directories(scratch / "archives");
  WriteWholeFile(scratch / "up.dat", RandomBytes(8 * MiB));
  WriteWholeFile(remote / "down.dat", RandomBytes(8 * MiB));
  // Sparse sources: packing them costs time, not disk.
  WriteWholeFile(scratch / "huge.raw", "head");
  fs::resize_file(scratch / "huge.raw", 4LL << 30);
  WriteWholeFile(scratch / "big.raw", "head");
  fs::resize_file(scratch / "big.raw", 2LL << 30);
  station.StartAndWaitReady();
  ASSERT_EQ(
      station
          .Call(OpCompressFile,
                {scratch.string(), "big.raw", (scratch / "archives").string(), "big.zip"}, 0, 120s)
          .result,
      0);
  station.Signal(SIGTERM);
  ASSERT_EQ(station.WaitExit(), 0);

  struct Case {
    const char* what;
    std::int32_t op;
    const char* name;
    std::vector<std::string> strings;
    LinkFaults faults;
    bool network;
  } const cases[] = {
      {"stalled upload", OpSendFile, "SendFile", SendStrings("up.dat"),
       LinkFaults{.stallUp = 2 * MiB}, true},
      {"stalled download", OpFetchFile, "FetchFile", FetchStrings("down.dat"),
       LinkFaults{.stallDown = 2 * MiB}, true},
      {"pack",
       OpCompressFile,
       "CompressFile",
       {scratch.string(), "huge.raw", dest.string(), "huge.zip"},
       {},
       false},
      {"unpack",
       OpUncompressFile,
       "UncompressFile",
       {(scratch / "archives").string(), "big.zip", dest.string()},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    ASSERT_TRUE(relay.SetFaults(c.faults));
    ASSERT_TRUE(relay.ResetCount());
    station.StartAndWaitReady();
    const std::int32_t serial = station.Send(c.op, c.strings);
    ASSERT_TRUE(station.TakeReply(serial, 30s).has_value());  // the ack: it is in hand
    pid_t client = -1;
    if (c.network) {
      ASSERT_TRUE(relay.WaitForCrossed(c.faults.stallUp > 0 ? c.faults.stallUp : 0,
                                       c.faults.stallDown > 0 ? c.faults.stallDown : 0, 30000));
      client = SshClient();
      ASSERT_GT(client, 0);
    } else {
      // Under way once its temporary file stands in the destination.
      for (int tries = 0; tries < 1000 && fs::is_empty(dest); ++tries)
        std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(fs::is_empty(dest));
    }
    // Well under way, and far from its end on a fast machine too (the
    // unpack of 2 GiB takes seconds).
    std::this_thread::sleep_for(100ms);
    const Station::Ended ended = station.StopWithSigterm();
    std::printf("%s: ended %.3f s after SIGTERM\n", c.what, ended.seconds);
    EXPECT_EQ(ended.status, 0);
    EXPECT_LT(ended.seconds, 2.0);
    if (client > 0) {
      EXPECT_TRUE(Ended(client)) << "the SSH client outlived Tolvane";
    }
    // Left unanswered, for the coordinator to send again.
    EXPECT_FALSE(station.TakeReply(serial, 100ms).has_value());

    // The log says so and is closed.
    EXPECT_TRUE(station.LoggedInterruptedAndClosed(c.name, serial)) << station.Output();

    // Nothing half made under a final name, and no temporary.
    std::string left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dest))
      left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "");
    EXPECT_FALSE(fs::exists(scratch / "back" / "down.dat"));
  }
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

}  // namespace
}  // namespace tolvane::test
