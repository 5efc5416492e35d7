// NoOp requests with acknowledgement and reply through a headless Tolvane,
// against the bare round trip of the message area (a minimal server loop
// that answers each request with the same two messages and does nothing
// else), in the same run. Tolvane's work per request is three log lines,
// echoed to standard output, and the two replies.
//
// Usage: bench_tolvane_requests [REQUESTS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchstation.h"
#include "messaging/messagearea.h"

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

namespace {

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
  pid_t tolvane = bench::StartHeadlessTolvane(folder);
  if (tolvane < 0) {
    std::fprintf(stderr, "cannot start Tolvane in %s\n", folder.c_str());
    return 1;
  }
  // Ready when its first request is answered.
  RoundTrips(coordinator, count / 10);
  double tolvaneRate = RoundTrips(coordinator, count);
  long afterRun = bench::ProcessStatusKb(tolvane, "VmRSS");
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
