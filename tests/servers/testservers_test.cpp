// The harness itself: each server starts, greets on its port, and leaves
// nothing behind when it stops.
#include "testservers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvane::test {
namespace {

// The first line a server sends after the connection opens.
std::string Greeting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Reading one byte at a time stops exactly at the newline. A '\r' before it stays in the
    // result, and a failed connection gives an empty string, which no prefix check accepts.
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  close(fd);
  return line;
}

// Returns a connected blocking socket that the caller must close, or -1. SOCK_CLOEXEC keeps it
// from being inherited by programs the tests execute.
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server on 127.0.0.1 that sends `size` bytes on every connection and
// then waits for the client to close.
class Sender {
 public:
  // The listener exists before the thread starts, so port() can be used as soon as the constructor
  // returns.
  explicit Sender(std::size_t size) : payload_(size, 'x') {
    listener_ = ListenOnLoopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The accept loop has no other exit: the destructor's shutdown() makes accept4 fail.
        if (client < 0) return;
        // One thread per connection, so a client that stalls does not hold up the next accept.
        std::thread([this, client] {
          // A relay may cut the link in mid-send; MSG_NOSIGNAL turns that into an error return
          // instead of a SIGPIPE that would end the test process.
          send(client, payload_.data(), payload_.size(), MSG_NOSIGNAL);
          char buffer[4096];
          // Holding the socket open until the client's side closes means this end does not finish
          // first, so an end seen through the relay is the relay's doing.
          while (read(client, buffer, sizeof buffer) > 0) {
          }
          close(client);
        }).detach();
      }
    });
  }
  // shutdown() wakes the blocked accept4, and close() waits for the join so that the descriptor
  // number cannot be reused while the thread still accepts on it.
  ~Sender() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  std::string payload_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Received {
  std::size_t bytes = 0;
  bool ended = false;  // the relay closed or reset the connection
  // Counted from the established connection; stays -1 when no byte came, which fails even a lower
  // bound of 0.
  double firstByteSeconds = -1;
};

// What a client gets through the relay until nothing more comes for
// `quietMs` (after the first byte: for a second at most before it).
Received ReceiveThrough(int port, int quietMs = 400) {
  Received received;
  int fd = ConnectTo(port);
  if (fd < 0) return received;
  auto start = std::chrono::steady_clock::now();
  char buffer[65536];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // The wait starts afresh for each chunk. A timeout leaves `ended` false, which is how a stall
    // differs from a cut: with stallDown 70000 the bytes stop, 400 ms pass and the loop ends with
    // the connection still open.
    if (poll(&waiting, 1, received.bytes == 0 ? 1000 : quietMs) <= 0) break;
    ssize_t got = read(fd, buffer, sizeof buffer);
    // Zero is an orderly close and a negative result a reset; both count as ended.
    if (got <= 0) {
      received.ended = true;
      break;
    }
    if (received.bytes == 0)
      received.firstByteSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    received.bytes += static_cast<std::size_t>(got);
  }
  close(fd);
  return received;
}

bool AccountExists(const std::string& name) {
  return getpwnam(name.c_str()) != nullptr;
}

TEST(TestServers, SshServerGreetsAndRemovesItsAccount) {
  // Copied out of the block because the server is destroyed at its end, and the checks after it
  // need the name and the path.
  std::string user;
  std::filesystem::path home;
  {
    SshServer server;
    ASSERT_TRUE(server.Start()) << server.Error();
    user = server.user();
    home = server.home();
    EXPECT_TRUE(AccountExists(user));
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(Greeting(server.port()).rfind("SSH-2.0-OpenSSH", 0), 0u);
    std::string known = ReadWholeFile(server.knownHostsFile());
    EXPECT_EQ(known.rfind("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 ", 0), 0u)
        << known;
    EXPECT_NE(server.password().find('@'), std::string::npos);
    EXPECT_NE(server.password().find(':'), std::string::npos);
  }
  EXPECT_FALSE(AccountExists(user));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(TestServers, FtpServerGreets) {
  FtpServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(Greeting(server.port()).rfind("220 ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(server.root()));
}

TEST(TestServers, SmtpServerGreetsWithAndWithoutStartTls) {
  for (bool startTls : {true, false}) {
    SmtpServer server;
    ASSERT_TRUE(server.Start(startTls)) << server.Error();
    EXPECT_EQ(Greeting(server.port()).rfind("220 ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(server.caFile()));
    EXPECT_TRUE(server.Messages().empty());
  }
}

// The relay forwards, stalls (the connection stays open), cuts, delays and
// counts as told; faults for a number of connections leave the later ones
// clean.
TEST(TestServers, RelayStallsCutsDelaysAndCounts) {
  constexpr std::size_t kPayload = 200000;
  Sender sender(kPayload);
  // The client sends nothing, so cutAfter, which counts both directions, is used up by downstream
  // bytes alone: 50000 arrive.
  struct Case {
    const char* what;
    LinkFaults faults;
    std::size_t bytes;
    bool ended;
    double firstByteAfter;
  } const cases[] = {
      {"clean", {}, kPayload, false, 0},
      {"stall down", {.stallDown = 70000}, 70000, false, 0},
      {"cut", {.cutAfter = 50000}, 50000, true, 0},
      {"delay", {.delayMs = 300}, kPayload, false, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay;
    ASSERT_TRUE(relay.Start(sender.port(), c.faults)) << relay.Error();
    Received received = ReceiveThrough(relay.port());
    EXPECT_EQ(received.bytes, c.bytes);
    EXPECT_EQ(received.ended, c.ended);
    // Only a lower bound, since a busy machine may add to the delay; 300 ms also fits within the
    // 1000 ms wait for the first byte.
    EXPECT_GE(received.firstByteSeconds, c.firstByteAfter);
    Relay::Crossed crossed = relay.Count();
    EXPECT_EQ(crossed.connections, 1);
    // The relay counts what it passed on, not what the sender offered: 70000 of 200000 in the
    // stall case.
    EXPECT_EQ(crossed.down, static_cast<long long>(c.bytes));
    EXPECT_EQ(crossed.up, 0);
  }

  Relay relay;
  // The first connection uses up the single faulty one and stops at 1000 bytes; the second gets
  // the whole payload.
  ASSERT_TRUE(relay.Start(sender.port(), {.stallDown = 1000, .faultyConnections = 1}))
      << relay.Error();
  EXPECT_EQ(ReceiveThrough(relay.port()).bytes, 1000u);
  EXPECT_EQ(ReceiveThrough(relay.port()).bytes, kPayload);
  ASSERT_TRUE(relay.ResetCount());
  EXPECT_EQ(relay.Count().down, 0);
}

}  // namespace
}  // namespace tolvane::test
