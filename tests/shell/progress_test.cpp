// The progress state of the request in hand: what the request thread and
// the services store, what readers on other threads take from it, the
// rate and time left, the counters since start, and what the publisher
// sends to the service manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "messaging/message.h"
#include "shell/requestprogress.h"
#include "shell/statuspublisher.h"
#include "status/statusrecord.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestProgressTest, FollowsOneRequestFromStartToEnd) {
  RequestProgress progress;
  EXPECT_FALSE(progress.Snapshot().working);

  progress.StartRequest(OpSendFile, 112, Drovan, "SendFile", "Drovan");
  RequestStatus status = progress.Snapshot();
  EXPECT_TRUE(status.working);
  EXPECT_EQ(status.serial, 112);
  EXPECT_EQ(status.opName, "SendFile");
  EXPECT_FALSE(status.begun);
  EXPECT_GT(status.startedMs, 0);

  progress.SetTarget("/data/out/frame.fit", "archive");
  progress.Begin(ProgressUnit::Bytes, 3LL << 30);
  progress.Done(5LL << 29);
  progress.Retrying(2);
  status = progress.Snapshot();
  EXPECT_EQ(status.file, "/data/out/frame.fit");
  EXPECT_EQ(status.node, "archive");
  EXPECT_TRUE(status.begun);
  EXPECT_EQ(status.done, 5LL << 29);
  EXPECT_EQ(status.total, 3LL << 30);
  EXPECT_EQ(status.retries, 2);

  progress.EndRequest(0);
  EXPECT_FALSE(progress.Snapshot().working);

  // The next request starts with nothing of the last one.
  progress.StartRequest(OpCompressFile, 113, Drovan, "CompressFile", "Drovan");
  status = progress.Snapshot();
  EXPECT_TRUE(status.file.empty());
  EXPECT_TRUE(status.node.empty());
  EXPECT_FALSE(status.begun);
  EXPECT_EQ(status.done, 0);
  EXPECT_EQ(status.retries, 0);
  progress.EndRequest(0);
}

TEST(RequestProgressTest, CountsRequestsFailuresAndBytes) {
  RequestProgress progress;
  struct Request {
    std::int32_t op;
    std::int64_t bytes;    // reported as done; -1: nothing reported
    std::int32_t outcome;  // the code the handler logged; 0 none
    std::int32_t result;   // the operation's result
  } requests[] = {
      {OpSendFile, 3LL << 30, 0, 0},   // past 4 GiB together with the next
      {OpSendFile, 2LL << 30, 28, 0},  // bytes that went across count, failed or not
      {OpFetchFile, 1000, 0, 0},
      {OpFetchFile, -1, 67, 0},
      {OpCompressFile, -1, -8, 0},
      {OpEmailSend, -1, 0, 2},  // no code logged: the answer's code counts
      {999, -1, 0, 1},          // not one of Tolvane's
      {OpNoOp, -1, 0, 0},
      {OpSendFile, -1, 28, 0},
  };
  for (const Request& r : requests) {
    progress.StartRequest(r.op, 1, Drovan, "", "");
    if (r.bytes >= 0) {
      progress.Begin(ProgressUnit::Bytes, r.bytes);
      progress.Done(r.bytes);
    }
    if (r.outcome != 0) progress.SetOutcome(r.outcome);
    progress.EndRequest(r.result);
  }
  RequestCounters counters = progress.Counters();
  EXPECT_EQ(counters.requests[CountedOpIndex(OpSendFile)], 3u);
  EXPECT_EQ(counters.requests[CountedOpIndex(OpFetchFile)], 2u);
  EXPECT_EQ(counters.requests[CountedOpIndex(OpNoOp)], 1u);
  EXPECT_EQ(counters.requests[CountedOpIndex(OpEmailSend)], 1u);
  EXPECT_EQ(counters.requests[CountedOps - 1], 1u) << "other codes";
  using Failures = std::vector<std::pair<std::int32_t, std::uint64_t>>;
  EXPECT_EQ(counters.failures, (Failures{{-8, 1}, {1, 1}, {2, 1}, {28, 2}, {67, 1}}));
  EXPECT_EQ(counters.bytesSent, 5ULL << 30);
  EXPECT_EQ(counters.bytesReceived, 1000u);
}

// Reports from several threads while a reader takes snapshots: a snapshot
// never mixes two requests' texts.
TEST(RequestProgressTest, SnapshotsAreWholeWhileRequestsChange) {
  RequestProgress progress;
  std::atomic<bool> running{true};
  std::thread worker([&] {
    for (std::int32_t serial = 1; running; ++serial) {
      std::string name = std::to_string(serial);
      progress.StartRequest(OpSendFile, serial, Drovan, "SendFile", "Drovan");
      progress.SetTarget(name + "/" + std::string(serial % 500, 'x'), name);
      for (int block = 0; block < 10; ++block) progress.Done(block);
      progress.EndRequest(0);
    }
  });
  int mixed = 0;
  int seen = 0;
  Clock::time_point limit = Clock::now() + 10s;
  while (seen < 20000 && Clock::now() < limit) {
    RequestStatus status = progress.Snapshot();
    if (!status.working || status.node.empty()) continue;
    ++seen;
    std::string serial = std::to_string(status.serial);
    if (status.node != serial || status.file.rfind(serial + "/", 0) != 0) ++mixed;
  }
  running = false;
  worker.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(mixed, 0);
}

TEST(ProgressRateTest, RateAndTimeLeftFromTheLastSeconds) {
  RequestProgress progress;
  ProgressRate rate;
  Clock::time_point start = Clock::now();
  auto at = [&](std::chrono::milliseconds offset) {
    RequestStatus status = progress.Snapshot();
    rate.Update(status, progress.Generation(), start + offset);
    return status;
  };
  progress.StartRequest(OpSendFile, 1, Drovan, "SendFile", "Drovan");
  EXPECT_LT(at(0ms).rate, 0) << "not begun";
  progress.Begin(ProgressUnit::Bytes, 100'000'000);
  EXPECT_LT(at(100ms).rate, 0) << "one sample is no rate";
  progress.Done(10'000'000);
  RequestStatus status = at(1100ms);
  EXPECT_NEAR(status.rate, 10e6, 1);
  EXPECT_EQ(status.secondsLeft, 9);

  // A stall: the rate falls to 0 once the moving part has left the window,
  // and no time left can be told.
  status = at(1100ms + ProgressRate::Window + 100ms);
  EXPECT_EQ(status.rate, 0);
  EXPECT_EQ(status.secondsLeft, -1);

  // A new Begin (a retry from 0, a size learnt late) starts afresh.
  progress.Begin(ProgressUnit::Bytes, 50);
  progress.Done(50);
  status = at(7000ms);
  EXPECT_LT(status.rate, 0);
  EXPECT_EQ(status.secondsLeft, 0) << "all done";
}

TEST(StatusPublisherTest, StatusLineAtMostOnceASecondAndOnlyWhenItChanged) {
  test::PrivateNamespace names;
  RequestProgress progress;
  std::vector<std::string> sent;
  int counted = 0;
  StatusPublisher publisher(
      progress,
      [&](std::int32_t serialInHand) {
        ++counted;
        return serialInHand == 0 ? 2 : 1;
      },
      [&](std::string_view line) { sent.emplace_back(line); });
  Clock::time_point t = Clock::now();
  publisher.Publish(t);
  EXPECT_EQ(sent, (std::vector<std::string>{"idle, 2 requests waiting"}));
  publisher.Publish(t + 300ms);
  EXPECT_EQ(sent.size(), 1u) << "nothing changed";
  EXPECT_EQ(counted, 1) << "the queue is looked at once a second";

  progress.StartRequest(OpSendFile, 7, Drovan, "SendFile", "Drovan");
  progress.Begin(ProgressUnit::Bytes, 1000);
  publisher.Publish(t + 600ms);
  EXPECT_EQ(sent.size(), 1u) << "too soon after the last line";
  EXPECT_TRUE(publisher.Latest().working) << "the window sees it at once";
  publisher.Publish(t + 1000ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            "SendFile serial 7 from Drovan, 0 bytes of 1000 bytes (0%), 1 request waiting");
  EXPECT_EQ(counted, 2);

  progress.Done(500);
  publisher.Publish(t + 1500ms);
  progress.EndRequest(0);
  publisher.Publish(t + 1750ms);
  EXPECT_EQ(sent.size(), 2u);
  // The last state gets out once the second has passed, even with nothing
  // new meanwhile.
  publisher.Publish(t + 2000ms);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], "idle, 2 requests waiting");

  StatusRecordCopy copy;
  ASSERT_EQ(ReadStatusRecord(copy), StatusRecordRead::Missing) << "no record before Start";
}

TEST(StatusPublisherTest, RecordFollowsTheStateAndGoesWithStop) {
  test::PrivateNamespace names;
  RequestProgress progress;
  StatusPublisher publisher(progress, {}, [](std::string_view) {});
  publisher.Start(1234);
  StatusRecordCopy copy;
  ASSERT_EQ(ReadStatusRecord(copy), StatusRecordRead::Ok);
  EXPECT_EQ(copy.startedAt, 1234);
  EXPECT_EQ(copy.summary, "idle");

  progress.StartRequest(OpCompressFile, 9, Drovan, "CompressFile", "Drovan");
  progress.Begin(ProgressUnit::Files, -1);
  progress.Done(3);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = ReadStatusRecord(copy) == StatusRecordRead::Ok && copy.request.working &&
           copy.request.done == 3;
  }
  EXPECT_TRUE(seen) << "the publisher's thread writes the record";
  EXPECT_EQ(copy.summary, "CompressFile serial 9 from Drovan, 3 files");
  progress.EndRequest(0);
  publisher.Stop();
  EXPECT_EQ(ReadStatusRecord(copy), StatusRecordRead::Missing);
}

}  // namespace
}  // namespace tolvane
