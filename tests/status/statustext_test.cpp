// The words in which the window, the service manager and yarrowby show the
// request in hand.
#include <gtest/gtest.h>

#include "requeststatuses.h"
#include "status/requeststatus.h"

namespace tolvane {
namespace {

using test::PackingStatus;
using test::SendingStatus;

// Both tables pin rounding at unit edges. An amount is rounded before its unit and decimals are
// settled: 100 MiB less one byte is 99.99... and reads "100 MiB" without a decimal, while 1 MiB
// less one byte would round to 1024 KiB and so moves up to "1.0 MiB".
TEST(StatusText, AmountsAndDurations) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } amounts[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {100 * 1024 * 1024 - 1, "100 MiB"},
      {3LL << 30, "3.0 GiB"},
      {(2LL << 30) + (512LL << 20), "2.5 GiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // never "1024 KiB"
      {INT64_MAX, "8.0 EiB"},
  };
  for (const Case& c : amounts) EXPECT_EQ(ByteAmountText(c.bytes), c.text) << c.bytes;
  // Hours appear only from 3600 s on and never roll over into days: 3723 = 1 * 3600 + 2 * 60 + 3
  // gives "1:02:03". A negative time is shown as zero.
  struct Duration {
    std::int64_t seconds;
    const char* text;
  } durations[] = {{0, "0:00"},
                   {59, "0:59"},
                   {83, "1:23"},
                   {3599, "59:59"},
                   {3723, "1:02:03"},
                   {-5, "0:00"},
                   {100 * 3600, "100:00:00"}};
  for (const Duration& d : durations) EXPECT_EQ(DurationText(d.seconds), d.text) << d.seconds;
}

TEST(StatusText, SummaryOfTheRequestInHand) {
  struct Case {
    const char* what;
    RequestStatus status;
    const char* summary;
  };
  // 2.5 of 3.0 GiB is 83.3%, shown as 83%. The rate is in bytes per second, hence the two factors
  // of 1024 behind "85.3 MiB/s".
  RequestStatus past2GiB = SendingStatus((2LL << 30) + (512LL << 20), 3LL << 30);
  past2GiB.rate = 85.3 * 1024 * 1024;
  past2GiB.secondsLeft = 6;
  RequestStatus retried = SendingStatus(1000, 4000);
  retried.retries = 2;
  // A total of -1 means the size is not known. Before the work has begun the summary says
  // "starting" in place of any amount.
  RequestStatus notBegun = SendingStatus(0, -1);
  notBegun.begun = false;
  // Begun but without a total: only the amount done is shown, with no "of" and no percentage.
  RequestStatus fetch = SendingStatus(4096, -1);
  fetch.op = 71;
  fetch.opName = "FetchFile";
  fetch.file = "incoming/frame.fit";
  RequestStatus packing = PackingStatus(5, 120, 400);
  packing.rate = 35;
  packing.secondsLeft = 8;
  // Copied after the rate and time left were set, so both are replaced here; -1 seconds left drops
  // the time from the text.
  RequestStatus packingUnknownTotal = packing;
  packingUnknownTotal.total = -1;
  packingUnknownTotal.done = 1;
  packingUnknownTotal.rate = 0.5;
  packingUnknownTotal.secondsLeft = -1;
  // 999 of 1000 is 99.9%; the percentage is cut, not rounded, so 100% can't show early.
  RequestStatus nearlyDone = SendingStatus(999, 1000);
  RequestStatus queuedBehind = nearlyDone;
  queuedBehind.waiting = 2;
  // Zero waiting is set explicitly because it differs from a default status, whose queue length is
  // not known and whose summary is just "idle".
  RequestStatus idle;
  idle.waiting = 0;
  RequestStatus idleOne;
  idleOne.waiting = 1;
  RequestStatus idleThree;
  idleThree.waiting = 3;

  const Case cases[] = {
      {"past 2 GiB", past2GiB,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive, 2.5 GiB of 3.0 GiB "
       "(83%), 85.3 MiB/s, 0:06 left"},
      {"retried", retried,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive, 1000 bytes of "
       "3.9 KiB (25%), retry 2"},
      {"not begun", notBegun,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive, starting"},
      {"size not known", fetch,
       "FetchFile serial 112 from Drovan: incoming/frame.fit from archive, 4.0 KiB"},
      {"files", packing,
       "CompressFile serial 5 from Drovan, 120 of 400 files (30%), 35 files/s, "
       "0:08 left"},
      {"files, total not known", packingUnknownTotal,
       "CompressFile serial 5 from Drovan, 1 file, 0.5 files/s"},
      {"never 100% before the end", nearlyDone,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive, 999 bytes of "
       "1000 bytes (99%)"},
      {"others wait behind it", queuedBehind,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive, 999 bytes of "
       "1000 bytes (99%), 2 requests waiting"},
      {"idle, nothing waits", idle, "idle, 0 requests waiting"},
      {"idle, one waits", idleOne, "idle, 1 request waiting"},
      {"idle, three wait", idleThree, "idle, 3 requests waiting"},
      {"idle, not known", RequestStatus(), "idle"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusSummary(c.status), c.summary) << c.what;
}

}  // namespace
}  // namespace tolvane
