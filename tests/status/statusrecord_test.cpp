// The station's status record: what Tolvane writes, another process reads
// whole, without waiting for the writer.
#include "status/statusrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport.h"

namespace tolvane {
namespace {

// Builds a request in hand that differs from call to call only in done. The unit is left at its
// default, which the first test expects to read back as Bytes.
RequestStatus Sample(std::int64_t done) {
  RequestStatus status;
  status.working = true;
  status.op = 70;
  status.serial = 4242;
  status.sender = 0;
  status.opName = "SendFile";
  status.senderName = "Drovan";
  status.file = "/data/out/" + std::string(600, 'f');  // longer than the record holds
  status.node = "archive";
  status.begun = true;
  status.done = done;
  status.total = 3LL << 30;
  status.retries = 1;
  status.rate = 1.5e6;
  status.secondsLeft = 77;
  status.startedMs = 1700000000123;
  status.waiting = 2;
  return status;
}

// Follows one record through its life: missing before Open, idle after it, filled by Write,
// missing again after Remove.
TEST(StatusRecord, ReadsBackWhatWasWrittenAndGoesOnRemove) {
  test::PrivateNamespace names;
  StatusRecordCopy copy;
  EXPECT_EQ(ReadStatusRecord(copy), StatusRecordRead::Missing);

  StatusRecordWriter writer;
  ASSERT_TRUE(writer.Open(1700000000000));
  struct stat info {};
  // On Linux a POSIX shared memory object shows up as a file under /dev/shm, so plain stat can
  // check its mode. The name carries the prefix of this test's namespace.
  ASSERT_EQ(stat(("/dev/shm/" + names.prefix() + StatusRecordName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "owner only";

  ASSERT_EQ(ReadStatusRecord(copy), StatusRecordRead::Ok);
  EXPECT_EQ(copy.pid, getpid());
  EXPECT_FALSE(copy.request.working) << "a fresh record holds no request";
  EXPECT_EQ(copy.request.waiting, -1);

  RequestCounters counters;
  counters.requests[CountedOpIndex(70)] = 3;
  counters.requests[CountedOpIndex(999)] = 1;
  // One negative and one positive code, so the sign has to survive the trip through the record.
  counters.failures = {{-8, 1}, {28, 2}};
  counters.bytesSent = 5LL << 30;
  counters.bytesReceived = 7;
  // 5 << 29 is 2684354560, above the 2147483647 a signed 32-bit field can hold; bytesSent, 5 <<
  // 30, is past the unsigned limit as well. A narrower field would fail the checks below.
  const RequestStatus written = Sample((5LL << 29));
  writer.Write(written, counters, "the summary", 1700000000999);

  ASSERT_EQ(ReadStatusRecord(copy), StatusRecordRead::Ok);
  const RequestStatus& read = copy.request;
  EXPECT_TRUE(read.working);
  EXPECT_EQ(read.op, 70);
  EXPECT_EQ(read.serial, 4242);
  EXPECT_EQ(read.opName, "SendFile");
  EXPECT_EQ(read.senderName, "Drovan");
  EXPECT_EQ(read.node, "archive");
  // The path has 10 + 600 = 610 characters. 527 of them come back, the folder and 517 times 'f',
  // which with the NUL makes 528 bytes.
  EXPECT_EQ(read.file, written.file.substr(0, 527)) << "cut, NUL-ended";
  EXPECT_EQ(read.done, 5LL << 29) << "64-bit amounts";
  EXPECT_EQ(read.total, 3LL << 30);
  EXPECT_EQ(read.unit, ProgressUnit::Bytes);
  EXPECT_EQ(read.retries, 1);
  EXPECT_DOUBLE_EQ(read.rate, 1.5e6);
  EXPECT_EQ(read.secondsLeft, 77);
  EXPECT_EQ(read.startedMs, 1700000000123);
  EXPECT_EQ(read.waiting, 2);
  EXPECT_EQ(copy.summary, "the summary");
  EXPECT_EQ(copy.updatedAt, 1700000000999);
  EXPECT_EQ(copy.startedAt, 1700000000000);
  EXPECT_EQ(copy.counters.requests, counters.requests);
  EXPECT_EQ(copy.counters.failures, counters.failures);
  EXPECT_EQ(copy.counters.bytesSent, 5ULL << 30);
  EXPECT_EQ(copy.counters.bytesReceived, 7u);

  writer.Remove();
  EXPECT_EQ(ReadStatusRecord(copy), StatusRecordRead::Missing);
}

TEST(StatusRecord, FailureCodesBeyondTheTableAreCountedTogether) {
  test::PrivateNamespace names;
  StatusRecordWriter writer;
  ASSERT_TRUE(writer.Open(0));
  RequestCounters counters;
  // 40 different codes with 2 failures each. The codes that find no slot add their counts, not
  // their number, to otherFailures: 2 for each of the 40 - StatusFailureSlots left over.
  for (std::int32_t code = 1; code <= 40; ++code) counters.failures.emplace_back(code, 2);
  writer.Write(RequestStatus(), counters, "idle", 1);
  StatusRecordCopy copy;
  ASSERT_EQ(ReadStatusRecord(copy), StatusRecordRead::Ok);
  EXPECT_EQ(copy.counters.failures.size(), StatusFailureSlots);
  EXPECT_EQ(copy.counters.otherFailures, 2u * (40 - StatusFailureSlots));
}

// A reader in another process never sees a record half written: every
// copy it takes is one that was written whole.
TEST(StatusRecord, AnotherProcessReadsWholeRecordsWhileTheyAreWritten) {
  test::PrivateNamespace names;
  StatusRecordWriter writer;
  ASSERT_TRUE(writer.Open(0));
  RequestStatus first = Sample(0);
  first.serial = 0;
  // Written before the fork, so that the child's earliest read already finds done, serial, the
  // summary and the counter in step, all at 0.
  writer.Write(first, RequestCounters(), "0", 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int torn = 0;
    int read = 0;
    for (int i = 0; i < 20000; ++i) {
      StatusRecordCopy copy;
      // A read that yields no record is skipped, not counted as torn. The exit code therefore also
      // asks for read > 0, or a child that got no copy at all would pass.
      if (ReadStatusRecord(copy) != StatusRecordRead::Ok) continue;
      ++read;
      // Each write keeps done, serial, the summary and the counter equal.
      const std::string expected = std::to_string(copy.request.done);
      if (copy.summary != expected || copy.request.serial != copy.request.done ||
          copy.counters.bytesSent != static_cast<std::uint64_t>(copy.request.done))
        ++torn;
    }
    // _exit keeps the child from running the destructors of its copies of names and writer, and
    // from returning into the test runner.
    _exit(torn == 0 && read > 0 ? 0 : 1);
  }
  std::int64_t value = 0;
  int status = 0;
  // Writes for as long as the child runs: waitpid with WNOHANG gives 0 until then, and the call
  // that ends the loop also reaps the child and fills status. Round 7, for example, writes done 7,
  // serial 7, summary "7" and bytesSent 7.
  while (waitpid(reader, &status, WNOHANG) == 0) {
    ++value;
    RequestStatus request = Sample(value);
    request.serial = static_cast<std::int32_t>(value);
    RequestCounters counters;
    counters.bytesSent = static_cast<std::uint64_t>(value);
    writer.Write(request, counters, std::to_string(value), value);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the reader saw a torn record";
}

}  // namespace
}  // namespace tolvane
