// SFTP transfers over a poor link: the test relay between Tolvane's SSH
// client and OpenSSH's sshd stalls, cuts and slows the connection, and
// counts what crossed it. Each stall ends the attempt with 28 within the
// limit and says where; a stop ends a transfer at once; a cut link is
// tried again and continued where the other side's data ends; a resumed
// transfer continues only a partial copy that proves to be its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "net/resumejournal.h"
#include "net/sftp.h"
#include "nettestutil.h"
#include "platform/settings.h"
#include "platform/stationfolder.h"
#include "platform/stoprequest.h"
#include "process.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr long long MiB = 1024 * 1024;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processes this test process started that are still there, by name
// (an SSH client left behind would hold its session).
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(ReadWholeFile(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
      if (comm == name + "\n") found.push_back(pid);
    }
  }
  return found;
}

// A TCP port that takes no connection: the listener's queue is full and
// never served, so a client's connect waits, as for a host that does not
// answer.
class DeafPort {
 public:
  DeafPort() {
    listener_ = ListenOnLoopback(0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~DeafPort() {
    for (int filler : fillers_) close(filler);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};

class SftpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Error();
    remote = server.MakeHomeFolder("in");
    fs::create_directories(local / "tmp");
    temporary.emplace("TMPDIR", (local / "tmp").c_str());
    stall.emplace("TOLVANE_TRANSFER_STALL_SECONDS", "2");
    connectLimit.emplace("TOLVANE_TRANSFER_CONNECT_SECONDS", "2");
    retries.emplace("TOLVANE_TRANSFER_RETRIES", "0");
    bandwidth.emplace("TOLVANE_BANDWIDTH_LIMIT", "off");
  }
  void TearDown() override {
    EXPECT_TRUE(ChildrenNamed("ssh").empty());
    // No askpass folder is left behind.
    EXPECT_TRUE(FolderNames(local / "tmp").empty());
  }

  // Puts the relay between the client and the server.
  void StartRelay(const LinkFaults& faults) {
    ASSERT_TRUE(relay.Start(server.port(), faults)) << relay.Error();
    fs::path hosts = local / "known_hosts_relay";
    ASSERT_TRUE(WriteKnownHostsForPort(server, relay.port(), hosts));
    knownHosts.emplace("TOLVANE_KNOWN_HOSTS", hosts.c_str());
  }
  SftpTransferContext Context() {
    SftpTransferContext context;
    context.nodeName = "archive";
    context.note = [this](const std::string& line) { notes.push_back(line); };
    return context;
  }
  int Send(const std::string& file, const std::string& remoteFile,
           const std::string& serverText = {}) {
    SftpTransferContext context = Context();
    const std::string text = serverText.empty() ? relay.ServerText() : serverText;
    return SftpSendFile(text.c_str(), server.user().c_str(), server.password().c_str(),
                        local.str().c_str(), file.c_str(), remote.c_str(), remoteFile.c_str(),
                        context);
  }
  int Fetch(const std::string& remoteFile, const std::string& file,
            const std::string& remoteDir = {}) {
    SftpTransferContext context = Context();
    const std::string dir = remoteDir.empty() ? remote.string() : remoteDir;
    int result = SftpFetchFile(relay.ServerText().c_str(), server.user().c_str(),
                               server.password().c_str(), dir.c_str(), remoteFile.c_str(),
                               (local / "back").c_str(), file.c_str(), context);
    sizeCheckLine = context.sizeCheckLine;
    return result;
  }
  std::size_t NotesStarting(const std::string& start) const {
    std::size_t count = 0;
    for (const std::string& note : notes) count += note.rfind(start, 0) == 0;
    return count;
  }
  std::string Notes() const {
    std::string all;
    for (const std::string& note : notes) all += note + "\n";
    return all;
  }

  SshServer server;
  Relay relay;
  TempDir local;
  fs::path remote;
  std::vector<std::string> notes;
  std::string sizeCheckLine;
  std::optional<ScopedEnvironment> temporary, stall, connectLimit, retries, bandwidth, knownHosts;
};

enum class Way { Up, Down };

// Each phase in which the link can stall ends the attempt with 28 within
// the stall (or connect) limit, and the line says which phase it was.
TEST_F(SftpLink, EachStallEndsWith28WithinTheLimitAndNamesThePhase) {
  WriteWholeFile(local / "up.bin", RandomBytes(1 << 20));
  WriteWholeFile(remote / "down.bin", RandomBytes(1 << 20));
  fs::create_directories(local / "back");
  // A server that lets the login through and then never speaks SFTP.
  SshServer mute;
  ASSERT_TRUE(mute.Start(SshProfile::PasswordLogin, "ForceCommand /bin/sleep 8\n",
                         {.shell = "/bin/sh", .nameSuffix = ""}))
      << mute.Error();
  DeafPort deaf;

  struct Case {
    const char* what;
    Way way;
    LinkFaults faults;
    const char* line;  // the start of the attempt's line
  } const cases[] = {
      {"no connection", Way::Up, {}, "Timed out: no connection to the server within 2 s"},
      {"key exchange",
       Way::Down,
       {.stallDown = 100},
       "Timed out: no data moved for 2 s during the key exchange"},
      {"after the login",
       Way::Up,
       {},
       "Timed out: no data moved for 2 s during the start of the SFTP session"},
      {"download after 32 KiB",
       Way::Down,
       {.stallDown = 8 * 1024 + 32 * 1024},
       "Timed out: no data moved for 2 s during READ at byte "},
      {"upload after 64 KiB",
       Way::Up,
       {.stallUp = 8 * 1024 + 64 * 1024},
       "Timed out: no data moved for 2 s during WRITE at byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes.clear();
    const bool toMute = std::string(c.what) == "after the login";
    const bool toDeaf = std::string(c.what) == "no connection";
    std::string serverText;
    std::optional<ScopedEnvironment> hosts;
    if (toMute) {
      serverText = mute.ServerText();
      hosts.emplace("TOLVANE_KNOWN_HOSTS", mute.knownHostsFile().c_str());
    } else if (toDeaf) {
      serverText = "127.0.0.1:" + std::to_string(deaf.port());
    } else {
      StartRelay(c.faults);
    }
    auto start = Clock::now();
    int result = 0;
    if (c.way == Way::Up) {
      SftpTransferContext context = Context();
      const std::string text = serverText.empty() ? relay.ServerText() : serverText;
      const std::string user = toMute ? mute.user() : server.user();
      const std::string password = toMute ? mute.password() : server.password();
      result = SftpSendFile(text.c_str(), user.c_str(), password.c_str(), local.str().c_str(),
                            "up.bin", remote.c_str(), "up.bin", context);
    } else {
      result = Fetch("down.bin", "down.bin");
    }
    const double seconds = SecondsSince(start);
    EXPECT_EQ(result, 28);
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 10.0);  // given up, not hanging
    ASSERT_EQ(notes.size(), 1u) << Notes();
    EXPECT_EQ(notes[0].rfind(c.line, 0), 0u) << notes[0];
    EXPECT_TRUE(ChildrenNamed("ssh").empty());
  }
  EXPECT_FALSE(fs::exists(local / "back" / "down.bin"));
}

// A stop ends a transfer at once, wherever it waits: on a stalled link, in
// the key exchange, between two attempts. The transfer returns 42, its SSH
// client is gone, and nothing stands under the final name. A stop holds for
// the rest of the process, so each case runs in a process of its own.
TEST_F(SftpLink, StopEndsATransferAtOnce) {
  WriteWholeFile(local / "up.bin", RandomBytes(4 << 20));
  WriteWholeFile(remote / "down.bin", RandomBytes(4 << 20));
  fs::create_directories(local / "back");
  struct Case {
    const char* what;
    Way way;
    LinkFaults faults;
    const char* retries;
    int stopAfterMs;  // after the link came up
  } const cases[] = {
      {"stalled upload", Way::Up, {.stallUp = 1 * MiB}, "0", 1200},
      {"stalled download", Way::Down, {.stallDown = 1 * MiB}, "0", 1200},
      {"key exchange", Way::Up, {.stallDown = 100}, "0", 1200},
      // Cut at once, tried again after 1 s, cut again, then a wait of 2 s.
      {"waiting to retry", Way::Down, {.cutAfter = 1 * MiB}, "3", 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRelay(c.faults);
    ScopedEnvironment longStall("TOLVANE_TRANSFER_STALL_SECONDS", "60");
    ScopedEnvironment retryCount("TOLVANE_TRANSFER_RETRIES", c.retries);
    ChildProcess child([&](const ChildProcess::Ready&) {
      Clock::time_point stoppedAt{};
      std::thread stopper([&] {
        // The stop comes once the link stalled, or in the wait after the cut.
        if (!relay.WaitForCrossed(0, 100, 20000)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAfterMs));
        stoppedAt = Clock::now();
        RequestStop();
      });
      int result = c.way == Way::Up ? Send("up.bin", "up.bin") : Fetch("down.bin", "down.bin");
      const double afterStop = SecondsSince(stoppedAt);
      stopper.join();
      std::fprintf(stderr, "result %d, %.3f s after the stop\n", result, afterStop);
      if (result != 42) return 1;
      // At once; a loaded test machine may hold the process back a while.
      if (afterStop > 1.0) return 2;
      if (!ChildrenNamed("ssh").empty()) return 3;
      return 0;
    });
    EXPECT_EQ(child.Wait(60000), 0);
    EXPECT_FALSE(fs::exists(local / "back" / "down.bin"));
    relay.Stop();
  }
}

// A link cut every 24 MiB still carries 64 MiB both ways, byte for byte:
// each attempt continues where the data the other side holds ends, so
// little more than the file crosses the link.
TEST_F(SftpLink, CutLinkCarriesTheWholeFileResumingEachTime) {
  ScopedEnvironment threeRetries("TOLVANE_TRANSFER_RETRIES", "3");
  const std::string bytes = RandomBytes(64 * MiB, 11);
  WriteWholeFile(local / "big.bin", bytes);
  fs::create_directories(local / "back");
  StartRelay({.cutAfter = 24 * MiB});

  ASSERT_EQ(Send("big.bin", "big.bin"), 0) << Notes();
  EXPECT_TRUE(ReadWholeFile(remote / "big.bin") == bytes);
  Relay::Crossed up = relay.Count();
  EXPECT_GE(NotesStarting("Retry 1 of 3 in 1 s after error "), 1u) << Notes();
  std::printf("upload: %.3f times the file crossed the link\n",
              static_cast<double>(up.up) / static_cast<double>(64 * MiB));
  EXPECT_LE(up.up, 13 * 64 * MiB / 10) << up.up;

  ASSERT_TRUE(relay.ResetCount());
  notes.clear();
  ASSERT_EQ(Fetch("big.bin", "big.bin"), 0) << Notes();
  EXPECT_TRUE(ReadWholeFile(local / "back" / "big.bin") == bytes);
  Relay::Crossed down = relay.Count();
  EXPECT_GE(NotesStarting("Retry 1 of 3 in 1 s after error "), 1u) << Notes();
  std::printf("download: %.3f times the file crossed the link\n",
              static_cast<double>(down.down) / static_cast<double>(64 * MiB));
  EXPECT_LE(down.down, 13 * 64 * MiB / 10) << down.down;
  // Nothing but the file is left beside it, and the journal is empty again.
  EXPECT_EQ(FolderNames(local / "back"), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(
      net::ReadJournalText(ReadWholeFile(StationDirectory() / net::kResumeJournalName)).size(), 0u);
}

// An attempt that stalls is tried again after its wait and continues where
// the data the other side holds ends.
TEST_F(SftpLink, StalledAttemptIsTriedAgainWhereItStopped) {
  ScopedEnvironment oneRetry("TOLVANE_TRANSFER_RETRIES", "1");
  const std::string bytes = RandomBytes(8 * MiB, 9);
  WriteWholeFile(local / "f.bin", bytes);
  fs::create_directories(local / "back");
  for (Way way : {Way::Up, Way::Down}) {
    SCOPED_TRACE(way == Way::Up ? "upload" : "download");
    notes.clear();
    StartRelay(way == Way::Up ? LinkFaults{.stallUp = 4 * MiB, .faultyConnections = 1}
                              : LinkFaults{.stallDown = 4 * MiB, .faultyConnections = 1});
    ASSERT_EQ(way == Way::Up ? Send("f.bin", "f.bin") : Fetch("f.bin", "f.bin"), 0) << Notes();
    ASSERT_EQ(notes.size(), 2u) << Notes();
    EXPECT_EQ(notes[0].rfind("Timed out: no data moved for 2 s during ", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1], "Retry 1 of 1 in 1 s after error 28");
    Relay::Crossed crossed = relay.Count();
    // The stalled link carried 4 MiB; the second attempt little more than the rest.
    EXPECT_LT(way == Way::Up ? crossed.up : crossed.down, 4 * MiB + 4 * MiB + 3 * MiB);
    if (way == Way::Up)
      EXPECT_TRUE(ReadWholeFile(remote / "f.bin") == bytes);
    else
      EXPECT_TRUE(ReadWholeFile(local / "back" / "f.bin") == bytes);
    relay.Stop();
  }
}

// A request sent again after an attempt that stalled continues its partial
// copy - only when the source is unchanged and the partial copy is the
// attempt's own; a changed source or a foreign partial starts from 0.
TEST_F(SftpLink, ResentRequestContinuesOnlyItsOwnPartialCopy) {
  const std::string bytes = RandomBytes(8 * MiB, 5);
  fs::create_directories(local / "back");
  struct Case {
    const char* what;
    Way way;
    std::function<void()> meddle;  // between the stalled attempt and the resend
    bool resumes;
  };
  const fs::path remoteFile = remote / "f.bin";
  auto partialOf = [&] {
    for (const std::string& name : FolderNames(local / "back"))
      if (name.rfind(".tolvane-partial-", 0) == 0) return local / "back" / name;
    return fs::path();
  };
  const Case cases[] = {
      {"upload, unchanged", Way::Up, [] {}, true},
      {"upload, source changed", Way::Up,
       [&] {
         std::string changed = bytes;
         changed[100] ^= 1;
         WriteWholeFile(local / "f.bin", changed);
       },
       false},
      {"upload, foreign partial copy", Way::Up,
       [&] {
         std::string foreign = ReadWholeFile(remoteFile);
         foreign.back() ^= 1;
         WriteWholeFile(remoteFile, foreign);
       },
       false},
      {"download, unchanged", Way::Down, [] {}, true},
      {"download, source changed", Way::Down,
       [&] {
         // The same bytes, written again: its time says it is another file.
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
         WriteWholeFile(remoteFile, bytes);
       },
       false},
      {"download, partial file cut short", Way::Down, [&] { fs::resize_file(partialOf(), 1000); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes.clear();
    WriteWholeFile(local / "f.bin", bytes);
    // The upload makes the remote file as the server's account.
    fs::remove(remoteFile);
    if (c.way == Way::Down) WriteWholeFile(remoteFile, bytes);
    fs::remove(local / "back" / "f.bin");
    // The first attempt stalls after 3 MiB.
    StartRelay(c.way == Way::Up ? LinkFaults{.stallUp = 3 * MiB, .faultyConnections = 1}
                                : LinkFaults{.stallDown = 3 * MiB, .faultyConnections = 1});
    ASSERT_EQ(c.way == Way::Up ? Send("f.bin", "f.bin") : Fetch("f.bin", "f.bin"), 28);
    if (c.way == Way::Down) {
      ASSERT_FALSE(partialOf().empty());
    }
    c.meddle();
    ASSERT_TRUE(relay.ResetCount());
    ASSERT_EQ(c.way == Way::Up ? Send("f.bin", "f.bin") : Fetch("f.bin", "f.bin"), 0) << Notes();
    Relay::Crossed crossed = relay.Count();
    const long long moved = c.way == Way::Up ? crossed.up : crossed.down;
    if (c.resumes) {
      EXPECT_EQ(NotesStarting("Resuming at byte "), 1u) << Notes();
      EXPECT_LT(moved, 8 * MiB - 2 * MiB) << moved;
    } else {
      EXPECT_EQ(NotesStarting("Resuming at byte "), 0u) << Notes();
      EXPECT_GT(moved, 8 * MiB) << moved;
    }
    if (c.way == Way::Up)
      EXPECT_TRUE(ReadWholeFile(remoteFile) == ReadWholeFile(local / "f.bin"));
    else
      EXPECT_TRUE(ReadWholeFile(local / "back" / "f.bin") == ReadWholeFile(remoteFile));
    EXPECT_TRUE(partialOf().empty());
    relay.Stop();
  }
}

// A source that goes on past the size the server states for it fails at
// once and writes nothing; so does a file too large for the local folder.
TEST_F(SftpLink, EndlessSourceAndTooLittleRoomFailBeforeFillingTheDisk) {
  StartRelay({});
  fs::create_directories(local / "back");
  auto start = Clock::now();
  EXPECT_EQ(Fetch("zero", "zero", "/dev"), 18);
  std::printf("/dev/zero failed after %.3f s\n", SecondsSince(start));
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(sizeCheckLine,
            "Size check failed while fetching: the server stated 0 bytes and sent more");
  EXPECT_TRUE(FolderNames(local / "back").empty());
  EXPECT_LT(relay.Count().down, 1 * MiB);

  // A local disk of 64 KiB.
  fs::path small = local / "back" / "small";
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0777"), 0);
  struct Unmount {
    fs::path folder;
    ~Unmount() { umount(folder.c_str()); }
  } unmount{small};
  WriteWholeFile(remote / "large.bin", RandomBytes(300000));
  SftpTransferContext context = Context();
  ASSERT_TRUE(relay.ResetCount());
  EXPECT_EQ(
      SftpFetchFile(relay.ServerText().c_str(), server.user().c_str(), server.password().c_str(),
                    remote.c_str(), "large.bin", small.c_str(), "large.bin", context),
      23);
  ASSERT_EQ(notes.size(), 1u) << Notes();
  EXPECT_EQ(notes[0].rfind("Not enough free space for " + (small / "large.bin").string() +
                               ": 300000 bytes needed, ",
                           0),
            0u)
      << notes[0];
  EXPECT_TRUE(FolderNames(small).empty());
  EXPECT_LT(relay.Count().down, 100000);
}

// The bandwidth limit holds over 20 s each way: what crosses the link,
// SSH's own bytes included, stays within 10% of it. (One direction a case,
// so that they run side by side.)
class SftpBandwidth : public SftpLink, public ::testing::WithParamInterface<Way> {};

TEST_P(SftpBandwidth, LimitHoldsOverTwentySeconds) {
  constexpr long long kRate = 1 * MiB;
  const std::string bytes = RandomBytes(20 * kRate, 3);
  fs::create_directories(local / "back");
  StartRelay({});
  // The node's own line for uploads; the station's, for downloads only, else.
  ScopedEnvironment station("TOLVANE_BANDWIDTH_LIMIT", GetParam() == Way::Up ? "off" : "off:1M");
  ScopedEnvironment node("TOLVANE_BANDWIDTH_LIMIT.ARCHIVE", GetParam() == Way::Up ? "1M" : nullptr);
  auto start = Clock::now();
  if (GetParam() == Way::Up) {
    WriteWholeFile(local / "f.bin", bytes);
    ASSERT_EQ(Send("f.bin", "f.bin"), 0);
  } else {
    WriteWholeFile(remote / "f.bin", bytes);
    ASSERT_EQ(Fetch("f.bin", "f.bin"), 0);
  }
  const double seconds = SecondsSince(start);
  Relay::Crossed crossed = relay.Count();
  const double rate =
      static_cast<double>(GetParam() == Way::Up ? crossed.up : crossed.down) / seconds;
  std::printf("%.0f bytes/s crossed the link against a limit of %lld (%.1f%%)\n", rate, kRate,
              100.0 * rate / static_cast<double>(kRate));
  EXPECT_LE(rate, 1.10 * kRate) << seconds << " s";
  // Not held back far below it either (at 1 MiB/s no machine is that slow).
  EXPECT_GE(rate, 0.5 * kRate) << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(BothWays, SftpBandwidth, ::testing::Values(Way::Up, Way::Down),
                         [](const auto& info) { return info.param == Way::Up ? "Up" : "Down"; });

// A 3 GiB upload (a sparse file) tells its progress on standard output
// with whole counts past 2 GiB, no more than a line a second, and the last.
TEST_F(SftpLink, ProgressLinesOfAThreeGibUpload) {
  constexpr long long kSize = 3LL << 30;
  {
    std::FILE* sparse = std::fopen((local / "sparse.bin").c_str(), "wb");
    ASSERT_NE(sparse, nullptr);
    ASSERT_EQ(ftruncate(fileno(sparse), kSize), 0);
    std::fclose(sparse);
  }
  // Straight to a server of the cheapest cipher the client offers: the
  // relay would only add its own time.
  SshServer fast;
  ASSERT_TRUE(fast.Start(SshProfile::PasswordLogin, "Ciphers aes128-gcm@openssh.com\n"))
      << fast.Error();
  const fs::path in = fast.MakeHomeFolder("in");
  // The server throws the bytes away: 3 GiB written to the test machine's
  // disk would hold up every other test. So the size check fails at the
  // end (18); the progress lines are what this test looks at.
  fs::create_symlink("/dev/null", in / "sparse.bin");
  knownHosts.emplace("TOLVANE_KNOWN_HOSTS", fast.knownHostsFile().c_str());
  testing::internal::CaptureStdout();
  auto start = Clock::now();
  SftpTransferContext context = Context();
  int result = SftpSendFile(fast.ServerText().c_str(), fast.user().c_str(), fast.password().c_str(),
                            local.str().c_str(), "sparse.bin", in.c_str(), "sparse.bin", context);
  const double seconds = SecondsSince(start);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 18);
  EXPECT_EQ(context.sizeCheckLine,
            "Size check failed after sending: the local file has 3221225472 bytes, the server's "
            "copy 0");
  std::istringstream lines(out);
  std::string line;
  std::vector<long long> counts;
  while (std::getline(lines, line)) {
    long long uploaded = -1, total = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Uploaded: %lld / %lld", &uploaded, &total), 2) << line;
    EXPECT_EQ(total, kSize);
    if (!counts.empty()) {
      EXPECT_GT(uploaded, counts.back());
    }
    counts.push_back(uploaded);
  }
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts.front(), 0);
  EXPECT_EQ(counts.back(), kSize);
  EXPECT_LE(counts.size(), static_cast<std::size_t>(seconds) + 2);
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(),
                          [](long long c) { return c > (2LL << 30) && c < kSize; }) ||
              counts.size() <= 3)
      << out;
}

// The password goes once, and only to a helper that descends from the SSH
// client Tolvane started: another process of the same account that asks
// while the login waits gets nothing, and neither does a second question.
TEST_F(SftpLink, PasswordIsGivenOnceAndOnlyToTheClientsOwnHelper) {
  StartRelay({});
  WriteWholeFile(local / "x.txt", "x");
  // A helper that waits for the test's word, then asks Tolvane's helper twice.
  const fs::path script = local / "askpass.sh";
  WriteWholeFile(script,
                 "#!/bin/sh\n"
                 "touch \"$ASKPASS_TEST_DIR/asked\"\n"
                 "while [ ! -e \"$ASKPASS_TEST_DIR/go\" ]; do sleep 0.05; done\n"
                 "first=$(\"$ASKPASS_TEST_REAL\" \"$1\"); echo $? > \"$ASKPASS_TEST_DIR/first\"\n"
                 "second=$(\"$ASKPASS_TEST_REAL\" \"$1\"); echo $? > \"$ASKPASS_TEST_DIR/second\"\n"
                 "printf '%s\\n' \"$second\" > \"$ASKPASS_TEST_DIR/second-answer\"\n"
                 "printf '%s\\n' \"$first\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string real = ProgramSettings().SshAskpassProgram();
  ScopedEnvironment helper("TOLVANE_SSH_ASKPASS", script.c_str());
  ScopedEnvironment realHelper("ASKPASS_TEST_REAL", real.c_str());
  ScopedEnvironment dir("ASKPASS_TEST_DIR", local.str().c_str());

  int result = -1;
  std::thread transfer([&] { result = Send("x.txt", "x.txt"); });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(local / "asked") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> folders = FolderNames(local / "tmp");
  std::string outsider = "(no socket)";
  if (folders.size() == 1) {
    // The test itself asks, as any process of the account could.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/s",
                  (local / "tmp" / folders[0]).c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string prompt = server.user() + "@127.0.0.1's password: ";
      (void)!send(fd, prompt.data(), prompt.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      outsider.clear();
      char buffer[256];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        outsider.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
  }
  WriteWholeFile(local / "go", "");
  transfer.join();
  EXPECT_EQ(outsider, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadWholeFile(local / "first"), "0\n");
  EXPECT_EQ(ReadWholeFile(local / "second"), "1\n");
  EXPECT_EQ(ReadWholeFile(local / "second-answer"), "\n");
  EXPECT_EQ(ReadWholeFile(remote / "x.txt"), "x");
}

// A user name with a word of a passphrase prompt in it logs in with its
// password like any other.
TEST(SftpAccounts, UserNamedWithPassphraseLogsIn) {
  SshServer server;
  ASSERT_TRUE(server.Start(SshProfile::PasswordLogin, {},
                           {.shell = "/usr/sbin/nologin", .nameSuffix = "_passphrase"}))
      << server.Error();
  ScopedEnvironment hosts("TOLVANE_KNOWN_HOSTS", server.knownHostsFile().c_str());
  TempDir local;
  WriteWholeFile(local / "x.txt", "x");
  fs::path remote = server.MakeHomeFolder("in");
  EXPECT_EQ(
      SftpSendFile(server.ServerText().c_str(), server.user().c_str(), server.password().c_str(),
                   local.str().c_str(), "x.txt", remote.c_str(), "x.txt"),
      0);
  EXPECT_EQ(ReadWholeFile(remote / "x.txt"), "x");
}

}  // namespace
}  // namespace tolvane::test
