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
// The same exchange once more through the station library's C interface
// (libyarrowby), server and requester both, for what its handles, codes
// and time limits cost on top.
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
#include "yarrowby/yarrowby.h"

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

// The minimal server on the C interface.
int ServeThroughLibrary() {
  yarrowby_area* area = nullptr;
  if (yarrowby_attach(nullptr, YARROWBY_TOLVANE, 5000, &area) != YARROWBY_OK) return 1;
  for (;;) {
    yarrowby_message request;
    if (yarrowby_take(area, YARROWBY_DROVAN, 0, nullptr, 0, YARROWBY_FOREVER, &request) !=
        YARROWBY_OK)
      return 2;
    if (request.op == kStopOp) break;
    if (request.wants_ack && yarrowby_answer(area, &request, YARROWBY_ACK, 0, 5000) != 0) return 3;
    if (request.wants_reply && yarrowby_answer(area, &request, YARROWBY_REPLY, 0, 5000) != 0)
      return 4;
  }
  yarrowby_detach(area);
  return 0;
}

double ExchangesThroughLibraryPerSecond(int count) {
  yarrowby_area* area = nullptr;
  if (yarrowby_create(nullptr, 65536, 5000, &area) != YARROWBY_OK) {
    std::fprintf(stderr, "cannot create the message area\n");
    std::exit(1);
  }
  pid_t child = fork();
  if (child == 0) _exit(ServeThroughLibrary());
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    yarrowby_message request;
    yarrowby_message_init(&request, YARROWBY_TOLVANE, YARROWBY_DROVAN, OpNoOp);
    request.wants_ack = request.wants_reply = 1;
    unsigned taken = 0;
    if (yarrowby_queue(area, &request, YARROWBY_NEW_SERIAL, 5000) != YARROWBY_OK ||
        yarrowby_wait_answers(area, request.serial, YARROWBY_ACK | YARROWBY_REPLY, 5000, nullptr,
                              nullptr, &taken) != YARROWBY_OK)
      std::exit(1);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  yarrowby_message stop;
  yarrowby_message_init(&stop, YARROWBY_TOLVANE, YARROWBY_DROVAN, kStopOp);
  (void)yarrowby_queue(area, &stop, YARROWBY_NEW_SERIAL, 5000);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "server failed\n");
  yarrowby_detach(area);
  (void)yarrowby_remove(nullptr);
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
  CMessageArea::RemoveNamedObjects(MessageAreaName);
  double library = ExchangesThroughLibraryPerSecond(count);
  double pipes = PipeRoundTripsPerSecond(count);

  std::printf("round trips: %d each\n", count);
  std::printf("message area exchanges (request, ack, reply): %10.0f per second\n", exchanges);
  std::printf("the same through libyarrowby's C interface:    %10.0f per second\n", library);
  std::printf("pipe ping-pong of 200-byte records:            %10.0f per second\n", pipes);
  std::printf("ratio exchanges / pipe round trips:             %10.2f (goal 0.40 or more)\n",
              exchanges / pipes);
  return 0;
}
