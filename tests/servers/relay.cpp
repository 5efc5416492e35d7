// The C++ side of relay.py: starts it, and speaks its control port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testservers.h"

namespace tolvane::test {

namespace {

// One line carries every field, so a new set of faults leaves no value of an earlier set in force
// by omission.
std::string FaultsCommand(const LinkFaults& faults) {
  std::ostringstream line;
  line << "set stall_up=" << faults.stallUp << " stall_down=" << faults.stallDown
       << " cut_after=" << faults.cutAfter << " delay_ms=" << faults.delayMs
       << " rate=" << faults.rate << " faulty=" << faults.faultyConnections;
  return line.str();
}

}  // namespace

// On failure the process is stopped again and error_ holds the reason.
bool Relay::Start(int targetPort, const LinkFaults& faults) {
  Stop();
  error_.clear();
  if (!process_.Start({"/usr/bin/python3", std::string(TOLVANE_TEST_SERVERS_DIR) + "/relay.py",
                       std::to_string(targetPort)},
                      {}, "RELAY READY ", 15000, error_)) {
    Stop();
    return false;
  }
  std::string output = process_.Output();
  // The 12 is the length of "RELAY READY ", which must be in the output because the start waited
  // for it. "RELAY READY 40001 40002" gives port_ 40001 and controlPort_ 40002.
  std::istringstream words(output.substr(output.find("RELAY READY ") + 12));
  words >> port_ >> controlPort_;
  if (port_ <= 0 || controlPort_ <= 0) {
    error_ = "relay.py named no ports: " + output;
    Stop();
    return false;
  }
  // The faults are in place before Start() returns, so the first connection of a test already
  // meets them.
  if (!SetFaults(faults)) {
    error_ = "relay.py did not take the faults";
    Stop();
    return false;
  }
  return true;
}

void Relay::Stop() {
  process_.Stop();
  port_ = controlPort_ = 0;
}

// Each command uses a connection of its own and takes one line as the answer. Any failure before
// the answer gives an empty text, which the callers comparing with "ok" see as a refusal.
std::string Relay::Command(const std::string& line) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(controlPort_));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = line + "\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
  }
  close(fd);
  return answer;
}

bool Relay::SetFaults(const LinkFaults& faults) {
  return Command(FaultsCommand(faults)) == "ok";
}

bool Relay::StallNow() {
  return Command("stall") == "ok";
}

Relay::Crossed Relay::Count() const {
  Crossed crossed;
  std::string answer = Command("stats");
  long long connections = 0;
  if (std::sscanf(answer.c_str(), "connections=%lld up=%lld down=%lld", &connections, &crossed.up,
                  &crossed.down) == 3)
    crossed.connections = connections;
  return crossed;
}

bool Relay::ResetCount() {
  return Command("reset") == "ok";
}

// The counts are asked before the clock is looked at, so even a time limit of 0 makes one check.
// Both directions must have reached their number.
bool Relay::WaitForCrossed(long long up, long long down, int timeLimitMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
  for (;;) {
    Crossed crossed = Count();
    if (crossed.up >= up && crossed.down >= down) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The port in the address is 0, so the system picks a free one and getsockname() tells which. The
// caller owns the returned descriptor; on failure the result is -1 and port keeps its value.
int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      listen(fd, backlog) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool WriteKnownHostsForPort(const SshServer& server, int port, const std::filesystem::path& file) {
  std::string line = ReadWholeFile(server.knownHostsFile());
  std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  line.replace(0, blank, "[127.0.0.1]:" + std::to_string(port));
  std::ofstream(file) << line;
  return true;
}

}  // namespace tolvane::test
