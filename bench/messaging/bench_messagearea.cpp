// Request round trips between two processes through the message area,
// against the tool a user would reach for: a pipe pair carrying 200-byte
// records back and forth between two processes. Both run in the same go.
//
// One exchange is what the station does for every request: the requester
// queues it with wantsAck and wantsReply, a minimal server loop takes it
// and queues the acknowledgement and the completion reply, and the
// requester takes both. That is three one-way wake-ups against the pipe's
// two per round trip.
//
// Usage: bench_messagearea [ROUND_TRIPS]   (default 20000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kStopOp = -1;

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = write(fd, bytes, size);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

double PipeRoundTripsPerSecond(int count) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(there[1]);
    close(back[0]);
    CMessage record;
    while (ReadAll(there[0], &record, sizeof record)) {
      record.result = 0;
      if (!WriteAll(back[1], &record, sizeof record)) break;
    }
    _exit(0);
  }
  close(there[0]);
  close(back[1]);
  CMessage record;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    record.serial = i;
    if (!WriteAll(there[1], &record, sizeof record) || !ReadAll(back[0], &record, sizeof record))
      std::exit(1);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(there[1]);
  close(back[0]);
  waitpid(child, nullptr, 0);
  return count / seconds;
}

// The minimal server: Tolvane's request loop without the operations.
int Serve() {
  CMessageArea area("Tolvane");
  if (area.Attach(MessageAreaName, Tolvane) != 0) return 1;
  for (;;) {
    area.WaitForMessage();
    CMessage request;
    while (area.Dequeue(Tolvane, Drovan, 0, request)) {
      if (request.op == kStopOp) return 0;
      CMessage answer = request;
      answer.to = request.from;
      answer.from = Tolvane;
      if (request.wantsAck && area.Enqueue(answer, false) != 0) return 2;
      answer.wantsAck = answer.wantsReply = 0;
      if (request.wantsReply && area.Enqueue(answer, false) != 0) return 3;
    }
  }
}

double ExchangesPerSecond(int count) {
  CMessageArea area("Drovan");
  if (area.Create(65536, MessageAreaName) != 0) {
    std::fprintf(stderr, "cannot create the message area\n");
    std::exit(1);
  }
  area.InitializeHeader();
  pid_t child = fork();
  if (child == 0) _exit(Serve());
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = OpNoOp;
    request.wantsAck = request.wantsReply = 1;
    if (area.Enqueue(request, true) != 0) std::exit(1);
    int answers = 0;
    while (answers < 2) {
      CMessage answer;
      if (area.Dequeue(Drovan, AnySender, request.serial, answer))
        ++answers;
      else
        area.WaitForMessage();
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  CMessage stop;
  stop.to = Tolvane;
  stop.from = Drovan;
  stop.op = kStopOp;
  (void)area.Enqueue(stop, true);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "server failed\n");
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (count <= 0) count = 20000;
  // A namespace of its own, so that a running station is not disturbed.
  std::string prefix = "bench" + std::to_string(getpid()) + "_";
  setenv("YARROWBY_NAMESPACE", prefix.c_str(), 1);

  double exchanges = ExchangesPerSecond(count);
  double pipes = PipeRoundTripsPerSecond(count);
  CMessageArea::RemoveNamedObjects(MessageAreaName);

  std::printf("round trips: %d each\n", count);
  std::printf("message area exchanges (request, ack, reply): %10.0f per second\n", exchanges);
  std::printf("pipe ping-pong of 200-byte records:            %10.0f per second\n", pipes);
  std::printf("ratio exchanges / pipe round trips:             %10.2f (goal 0.40 or more)\n",
              exchanges / pipes);
  return 0;
}
