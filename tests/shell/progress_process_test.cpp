// What a real headless Tolvane shows of a long pack and a long SFTP upload
// while they run: its STATUS= lines, read from a notification socket the
// test binds as systemd would, and `yarrowby status --json`, read from the
// station's status record.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "station.h"
#include "testservers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The service manager's side of the notification socket: every datagram
// Tolvane sends, with the moment it came.
class NotifySocket {
 public:
  struct Datagram {
    Clock::time_point when;
    std::string text;
  };

  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }

  std::vector<Datagram> Received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  // The STATUS= texts so far, with their moments.
  std::vector<Datagram> StatusLines() const {
    std::vector<Datagram> lines;
    for (const Datagram& d : Received())
      for (std::size_t at = 0; at != std::string::npos;) {
        std::size_t end = d.text.find('\n', at);
        std::string field = d.text.substr(at, end == std::string::npos ? end : end - at);
        if (field.rfind("STATUS=", 0) == 0) lines.push_back({d.when, field.substr(7)});
        at = end == std::string::npos ? end : end + 1;
      }
    return lines;
  }
  bool WaitForStatus(const std::string& text, std::chrono::milliseconds limit) const {
    for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
      std::vector<Datagram> lines = StatusLines();
      if (!lines.empty() && lines.back().text == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> guard(lock_);
      received_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
    }
  }

  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Datagram> received_;
  std::thread reader_;
};

json YarrowbyStatus() {
  std::string output;
  int status = RunProgram({BuiltProgram("yarrowby").string(), "status", "--json"}, &output);
  if (status != 0) return json{{"failed", output}};
  return json::parse(output, nullptr, false);
}

// `yarrowby status --json` once `ready` holds for it (the record follows
// the state within a quarter of a second), or as it was after the time.
// `ready` gets its own copy, whose missing keys read as null: the first
// looks may come before the record has them.
json YarrowbyStatusOnce(const std::function<bool(json)>& ready) {
  json status;
  for (Clock::time_point end = Clock::now() + 5s; Clock::now() < end;) {
    status = YarrowbyStatus();
    if (ready(status)) break;
    std::this_thread::sleep_for(50ms);
  }
  return status;
}

// What the test saw of one request through `yarrowby status --json` while
// it was in hand.
struct Observed {
  std::vector<std::int64_t> done;  // amounts seen, in order
  json last;                       // the last view of the request
};

// Polls `yarrowby status --json` until the reply of `serial` has come.
Observed FollowUntilReplied(Station& station, std::int32_t serial, std::optional<CMessage>& reply,
                            std::chrono::seconds limit) {
  Observed seen;
  for (Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
    json status = YarrowbyStatus();
    json request = status["tolvane"]["request"];
    if (request.is_object() && request["serial"] == serial) {
      seen.done.push_back(request["done"].get<std::int64_t>());
      seen.last = request;
    }
    // The ack comes first and is passed over.
    std::optional<CMessage> answer = station.TakeReply(serial, 100ms);
    if (answer && answer->wantsAck == 0 && answer->wantsReply == 0) {
      reply = answer;
      break;
    }
  }
  return seen;
}

// `lines` were sent at most once a second (a little less, for the moment
// each datagram was taken here).
void ExpectAtMostOneASecond(const std::vector<NotifySocket::Datagram>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_GE(lines[i].when - lines[i - 1].when, 900ms)
        << "\"" << lines[i - 1].text << "\" then \"" << lines[i].text << "\"";
}

TEST(ShellProgress, LongPackAndLongUploadSeenThroughStatusLinesAndYarrowby) {
  SshServer ssh;
  ASSERT_TRUE(ssh.Start()) << ssh.Error();
  Station station;
  ScopedEnvironment knownHosts("TOLVANE_KNOWN_HOSTS", ssh.knownHostsFile().c_str());
  // One packing thread, so that the pack takes a few seconds.
  ScopedEnvironment threads("TOLVANE_FILE_THREADS", "1");
  // Uploads held to 48 MiB/s: the upload outlasts a status line or two
  // however fast the machine.
  ScopedEnvironment bandwidth("TOLVANE_BANDWIDTH_LIMIT", "48M");
  NotifySocket notify(station.Scratch() / "notify");
  ASSERT_TRUE(notify.Bound());
  ScopedEnvironment notifySocket("NOTIFY_SOCKET", (station.Scratch() / "notify").c_str());
  station.WriteControl(
      {NetworkLine("archive", "sftp:" + ssh.ServerText(), ssh.user(), ssh.password())});
  station.CreateArea();
  station.StartAndWaitReady();
  ASSERT_TRUE(notify.WaitForStatus("idle, 0 requests waiting", 10s))
      << "the summary takes over once requests are served";

  // Incompressible files: one random block, longer than deflate's window.
  fs::path input = station.Scratch() / "frames";
  fs::create_directories(input);
  // Enough of them that the pack outlasts a status line or two on a fast
  // machine too (libdeflate passes such data at a few hundred MB/s).
  std::string block(2 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& c : block) c = static_cast<char>(random());
  constexpr int FileCount = 150;
  for (int i = 0; i < FileCount; ++i) {
    std::ofstream(input / ("frame" + std::to_string(1000 + i) + ".fit"), std::ios::binary) << block;
  }
  fs::path output = station.Scratch() / "packed";
  fs::create_directories(output);

  {
    SCOPED_TRACE("a long pack");
    std::size_t linesBefore = notify.StatusLines().size();
    std::int32_t serial =
        station.Send(OpCompressFile, {input.string(), "*.fit", output.string(), "frames.zip"});
    std::optional<CMessage> reply;
    Observed seen = FollowUntilReplied(station, serial, reply, 120s);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(notify.WaitForStatus("idle, 0 requests waiting", 10s));

    ASSERT_GE(seen.done.size(), 2u) << "yarrowby saw the pack in hand";
    EXPECT_TRUE(std::is_sorted(seen.done.begin(), seen.done.end()));
    EXPECT_LT(seen.done.front(), seen.done.back()) << "and saw it move";
    EXPECT_EQ(seen.last["operation"], "CompressFile");
    EXPECT_EQ(seen.last["sender"], "Drovan");
    EXPECT_EQ(seen.last["unit"], "files");

    std::vector<NotifySocket::Datagram> lines = notify.StatusLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(linesBefore));
    std::string packing = "CompressFile serial " + std::to_string(serial) + " from Drovan: " +
                          (input / "*.fit").string() + ", ";
    int packingLines = 0;
    for (const auto& line : lines) packingLines += line.text.rfind(packing, 0) == 0 ? 1 : 0;
    EXPECT_GE(packingLines, 1) << "systemctl status said what Tolvane was doing";
    ExpectAtMostOneASecond(notify.StatusLines());

    json status = YarrowbyStatusOnce(
        [](json status) { return status["tolvane"]["request"].is_null(); });
    EXPECT_EQ(status["tolvane"]["running"], true);
    EXPECT_TRUE(status["tolvane"]["request"].is_null());
    EXPECT_EQ(status["tolvane"]["summary"], "idle, 0 requests waiting");
    EXPECT_EQ(status["tolvane"]["counters"]["requests"]["CompressFile"], 1);
    EXPECT_EQ(status["tolvane"]["counters"]["failures"], json::object());
    EXPECT_EQ(status["queues"][3]["process"], "Tolvane");
  }

  {
    SCOPED_TRACE("a long upload");
    // Sparse: no disk is spent on the source.
    constexpr std::int64_t Size = 128LL << 20;
    fs::path source = station.Scratch() / "big.raw";
    { std::ofstream(source, std::ios::binary); }
    fs::resize_file(source, Size);
    fs::path remote = ssh.MakeHomeFolder("incoming");
    std::size_t linesBefore = notify.StatusLines().size();
    std::int32_t serial = station.Send(
        OpSendFile, {station.Scratch().string(), "big.raw", "archive", remote.string(), "big.raw"});
    std::optional<CMessage> reply;
    Observed seen = FollowUntilReplied(station, serial, reply, 180s);
    ASSERT_TRUE(reply.has_value());
    fs::remove(remote / "big.raw");
    ASSERT_GE(seen.done.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.done.begin(), seen.done.end()));
    EXPECT_EQ(seen.last["operation"], "SendFile");
    EXPECT_EQ(seen.last["node"], "archive");
    EXPECT_EQ(seen.last["file"], (station.Scratch() / "big.raw").string());
    EXPECT_EQ(seen.last["unit"], "bytes");
    EXPECT_EQ(seen.last["total"], Size);
    ASSERT_TRUE(notify.WaitForStatus("idle, 0 requests waiting", 10s));
    std::vector<NotifySocket::Datagram> lines = notify.StatusLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(linesBefore));
    std::string sending = "SendFile serial " + std::to_string(serial) + " from Drovan: " +
                          source.string() + " to archive, ";
    int sendingLines = 0;
    for (const auto& line : lines) sendingLines += line.text.rfind(sending, 0) == 0 ? 1 : 0;
    EXPECT_GE(sendingLines, 1) << "systemctl status said what Tolvane was sending";
    ExpectAtMostOneASecond(notify.StatusLines());

    json counters = YarrowbyStatusOnce([](json status) {
      return status["tolvane"]["counters"]["requests"]["SendFile"] == 1;
    })["tolvane"]["counters"];
    EXPECT_EQ(counters["requests"]["SendFile"], 1);
    EXPECT_EQ(counters["bytesSent"], Size);
    EXPECT_EQ(counters["bytesReceived"], 0);
  }

  {
    SCOPED_TRACE("a failure is counted by its code");
    CMessage reply = station.Call(
        OpSendFile, {station.Scratch().string(), "missing.raw", "archive", "/tmp", "m.raw"});
    EXPECT_EQ(reply.result, 0);
    json counters = YarrowbyStatusOnce([](json status) {
      return status["tolvane"]["counters"]["requests"]["SendFile"] == 2;
    })["tolvane"]["counters"];
    EXPECT_EQ(counters["failures"], (json{{"-3", 1}}));
  }

  station.Signal(SIGTERM);
  EXPECT_EQ(station.WaitExit(), 0);
  json status = YarrowbyStatus();
  EXPECT_EQ(status["tolvane"]["running"], false);
  EXPECT_TRUE(status["tolvane"].contains("problem")) << "the EXIT way removed the record";
}

}  // namespace
}  // namespace tolvane::test
