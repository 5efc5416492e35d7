// NoOp requests with acknowledgement and reply through a headless Tolvane,
// against the bare round trip of the message area (a minimal server loop
// that answers each request with the same two messages and does nothing
// else), in the same run. Tolvane's work per request is three log lines,
// echoed to standard output, and the two replies.
//
// Usage: bench_tolvane_requests [REQUESTS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/controlfile_subs.h"
#include "messaging/messagearea.h"

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

namespace {

void WriteControlFile(const fs::path& file) {
  const std::string comment = "// Tolvane control file for the benchmark";
  std::string plain =
      "NetworkEntry \"mail\" \"smtp://127.0.0.1:1\" \"u\" \"p\" \"l\" \"to@x\" \"from@x\" 1 1\n";
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  std::vector<std::uint8_t> in(plain.begin(), plain.end()), out(in.size());
  if (!EncryptControlBlocks(DeriveControlKey(comment), in, out)) std::exit(2);
  std::ofstream f(file);
  f << comment << "\nMessageDirectory \"/tmp\"\nNetwork\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", out[i]);
    f << hex << ((i % 32 == 31 || i + 1 == out.size()) ? "\n" : "");
  }
  char line[32];
  std::snprintf(line, sizeof line, "Checksum %X\n", ControlChecksum(out));
  f << line;
}

// Sends `count` NoOps one after the other, each waiting for its ack and
// reply; requests per second.
double RoundTrips(CMessageArea& area, long count) {
  CMessage answer;
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = OpNoOp;
    request.wantsAck = 1;
    request.wantsReply = 1;
    if (area.Enqueue(request, true) != 0) {
      std::fprintf(stderr, "queue refused a request\n");
      std::exit(1);
    }
    int answers = 0;
    auto limit = Clock::now() + std::chrono::seconds(10);
    while (answers < 2) {
      if (area.Dequeue(Drovan, answer)) {
        ++answers;
      } else {
        if (Clock::now() > limit) {
          std::fprintf(stderr, "no answer within 10 s\n");
          std::exit(1);
        }
        area.WaitForMessage(100);
      }
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return count / seconds;
}

// The bare server: takes each request and queues the two answers.
[[noreturn]] void BareServer() {
  CMessageArea area("Tolvane");
  if (area.Attach(MessageAreaName, Tolvane) != 0) _exit(1);
  CMessage request;
  for (;;) {
    area.WaitForMessage();
    while (area.Dequeue(Tolvane, Drovan, 0, request)) {
      CMessage ack = request;
      ack.to = request.from;
      ack.from = Tolvane;
      ack.result = 0;
      (void)area.Enqueue(ack, false);
      request.to = ack.to;
      request.from = Tolvane;
      request.wantsAck = request.wantsReply = 0;
      (void)area.Enqueue(request, false);
    }
  }
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 20000;
  if (count <= 0) count = 20000;
  std::string prefix = "bench" + std::to_string(getpid()) + "_";
  setenv("YARROWBY_NAMESPACE", prefix.c_str(), 1);
  fs::path folder = fs::temp_directory_path() / ("tolvane_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);

  CMessageArea coordinator("Drovan");
  if (coordinator.Create(65536, MessageAreaName) != 0) {
    std::fprintf(stderr, "cannot create the area\n");
    return 1;
  }
  coordinator.InitializeHeader();

  // The bare round trip.
  pid_t bare = fork();
  if (bare == 0) BareServer();
  RoundTrips(coordinator, count / 10);  // warm-up
  double bareRate = RoundTrips(coordinator, count);
  kill(bare, SIGKILL);
  waitpid(bare, nullptr, 0);

  // The same through headless Tolvane, from its own folder.
  fs::copy_file(TOLVANE_EXECUTABLE, folder / "tolvane", fs::copy_options::overwrite_existing);
  WriteControlFile(folder / "TolvaneControlFile.txt");
  pid_t tolvane = fork();
  if (tolvane == 0) {
    int out = open((folder / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((folder / "stderr_output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::string program = (folder / "tolvane").string();
    execl(program.c_str(), program.c_str(), "--headless", nullptr);
    _exit(127);
  }
  // Ready when its first request is answered.
  RoundTrips(coordinator, count / 10);
  double tolvaneRate = RoundTrips(coordinator, count);
  long afterRun = ResidentKb(tolvane);
  kill(tolvane, SIGTERM);
  waitpid(tolvane, nullptr, 0);

  std::printf("NoOp round trips (ack and reply), %ld requests each, one at a time\n", count);
  std::printf("  bare message area server: %10.0f requests/s\n", bareRate);
  std::printf("  headless Tolvane:         %10.0f requests/s\n", tolvaneRate);
  std::printf("  ratio Tolvane / bare:     %10.2f\n", tolvaneRate / bareRate);
  std::printf("  Tolvane resident memory after %ld requests: %ld kB\n", count + count / 10,
              afterRun);

  CMessageArea::RemoveNamedObjects(MessageAreaName);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
