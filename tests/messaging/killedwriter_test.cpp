// A process killed between any two of its stores into the message area:
// a real child is stopped right after its first store, then (in a fresh
// area) after its second, and so on until it gets through. After each stop
// the next Enqueue must be delivered, and every message queued before the
// child ran must come out exactly once, in order. The one message the child
// was putting in or taking out may come out once or not at all: its writer
// never learnt the outcome. And once taken, a message never comes out
// again, whatever a stray store makes the header say afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "areafixture.h"
#include "messaging/messagearea.h"
#include "process.h"

namespace tolvane {
namespace {

using test::AreaTest;
using test::ChildProcess;

constexpr std::int32_t kChildMessage = 1000;  // marks of the messages in flight
constexpr std::int32_t kNextMessage = 2000;

// What is queued before the child runs, by mark (argument 0), per queue.
struct Before {
  std::vector<std::int32_t> tolvane;
  std::vector<std::int32_t> skarbo;
  std::int32_t inFlight = 0;        // mark of the message the child handles, 0: none
  std::int32_t inFlightSerial = 0;  // its serial, when the child takes it by serial
};

class KilledWriterTest : public AreaTest {
 public:
  // Queues a marked message for `to` and notes it.
  std::int32_t Put(std::int32_t to, std::int32_t mark, Before& before) {
    CMessage message = Request(to, Drovan);
    message.SetArgInt(0, mark);
    EXPECT_EQ(coordinator_->Enqueue(message, true), 0);
    (to == Tolvane ? before.tolvane : before.skarbo).push_back(mark);
    return message.serial;
  }
  // Takes a noted message out again (leaving a hole or giving back the top slot).
  void Drop(std::int32_t queue, std::int32_t serial, std::int32_t mark, Before& before) {
    CMessage taken;
    ASSERT_TRUE(tolvane_->Dequeue(queue, AnySender, serial, taken));
    std::vector<std::int32_t>& list = queue == Tolvane ? before.tolvane : before.skarbo;
    list.erase(std::find(list.begin(), list.end(), mark));
  }

  // Every mark that a take-first drain of `queue` gives, at most `limit`.
  std::vector<std::int32_t> Drain(std::int32_t queue, std::size_t limit = 1000) {
    std::vector<std::int32_t> marks;
    CMessage taken;
    while (marks.size() < limit && tolvane_->Dequeue(queue, taken))
      marks.push_back(taken.ArgInt(0));
    return marks;
  }
};

struct Scenario {
  const char* name;
  std::function<void(KilledWriterTest&, Before&)> prepare;
  std::function<void(CMessageArea&, const Before&)> write;
};

void EnqueueMarked(CMessageArea& area, std::int32_t to) {
  CMessage message;
  message.to = to;
  message.from = Skarbo == to ? Lenwick : Skarbo;
  message.SetArgInt(0, kChildMessage);
  (void)area.Enqueue(message, true);
}

void TakeFirst(CMessageArea& area, const Before&) {
  CMessage taken;
  area.Dequeue(Tolvane, taken);
}

void TakeBySerial(CMessageArea& area, const Before& before) {
  CMessage taken;
  area.Dequeue(Tolvane, AnySender, before.inFlightSerial, taken);
}

TEST_F(KilledWriterTest, NextEnqueueIsDeliveredAfterAWriterDiesBetweenAnyTwoStores) {
  using T = KilledWriterTest;
  const Scenario scenarios[] = {
      {"enqueue into an empty queue",
       [](T& t, Before& b) {
         t.Put(Skarbo, 1, b);
         b.inFlight = kChildMessage;
       },
       [](CMessageArea& area, const Before&) { EnqueueMarked(area, Tolvane); }},
      {"enqueue behind others",
       [](T& t, Before& b) {
         for (std::int32_t mark : {1, 2, 3}) t.Put(Tolvane, mark, b);
         t.Put(Skarbo, 4, b);
         b.inFlight = kChildMessage;
       },
       [](CMessageArea& area, const Before&) { EnqueueMarked(area, Tolvane); }},
      {"take the only message",
       [](T& t, Before& b) {
         t.Put(Tolvane, 1, b);
         b.inFlight = 1;
       },
       TakeFirst},
      {"take the first of several",
       [](T& t, Before& b) {
         for (std::int32_t mark : {1, 2, 3}) t.Put(Tolvane, mark, b);
         b.inFlight = 1;
       },
       TakeFirst},
      {"take from the middle by serial",
       [](T& t, Before& b) {
         t.Put(Tolvane, 1, b);
         b.inFlightSerial = t.Put(Tolvane, 2, b);
         t.Put(Tolvane, 3, b);
         b.inFlight = 2;
       },
       TakeBySerial},
      {"take the last, in the top slot, by serial",
       [](T& t, Before& b) {
         t.Put(Tolvane, 1, b);
         t.Put(Tolvane, 2, b);
         b.inFlightSerial = t.Put(Tolvane, 3, b);
         b.inFlight = 3;
       },
       TakeBySerial},
      {"take the last, below another queue's slot, by serial",
       [](T& t, Before& b) {
         t.Put(Tolvane, 1, b);
         b.inFlightSerial = t.Put(Tolvane, 2, b);
         t.Put(Skarbo, 3, b);
         b.inFlight = 2;
       },
       TakeBySerial},
      {"compaction of two queues with holes",
       [](T& t, Before& b) {
         std::int32_t drop1 = t.Put(Tolvane, 1, b);
         t.Put(Skarbo, 2, b);
         std::int32_t drop3 = t.Put(Tolvane, 3, b);
         t.Put(Tolvane, 4, b);
         t.Put(Skarbo, 5, b);
         t.Put(Tolvane, 6, b);
         t.Put(Skarbo, 7, b);
         t.Drop(Tolvane, drop1, 1, b);
         t.Drop(Tolvane, drop3, 3, b);
       },
       [](CMessageArea& area, const Before&) { area.Compact(); }},
      {"enqueue into a full area",
       [](T& t, Before& b) {
         std::vector<std::int32_t> serials;
         for (std::int32_t mark = 1; mark <= 320; ++mark)
           serials.push_back(t.Put(mark % 2 ? Tolvane : Skarbo, mark, b));
         // Holes near the top: few slots have to move.
         t.Drop(Skarbo, serials[313], 314, b);
         t.Drop(Skarbo, serials[315], 316, b);
         b.inFlight = kChildMessage;
       },
       [](CMessageArea& area, const Before&) { EnqueueMarked(area, Tolvane); }},
  };

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    bool finished = false;
    for (int stop = 1; !finished && stop < 1000; ++stop) {
      SCOPED_TRACE("stopped after store " + std::to_string(stop));
      coordinator_->InitializeHeader();
      Before before;
      scenario.prepare(*this, before);
      if (HasFatalFailure()) return;

      ChildProcess writer([&](const ChildProcess::Ready&) {
        CMessageArea area("Writer");
        if (area.Attach(MessageAreaName, Skarbo) != 0) return 10;
        int stores = 0;
        area.SetStoreHook([&] {
          if (++stores == stop) raise(SIGKILL);
        });
        scenario.write(area, before);
        return 0;
      });
      int code = writer.Wait();
      ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << code;
      finished = code == 0;

      CMessage next = Request(Tolvane, Drovan);
      next.SetArgInt(0, kNextMessage);
      ASSERT_EQ(coordinator_->Enqueue(next, true), 0);

      std::vector<std::int32_t> tolvane = Drain(Tolvane);
      std::vector<std::int32_t> skarbo = Drain(Skarbo);
      // Expected: what was there, the message in flight once or not at all,
      // the next message last.
      std::vector<std::int32_t> without = before.tolvane;
      without.erase(std::remove(without.begin(), without.end(), before.inFlight), without.end());
      std::vector<std::int32_t> with = before.tolvane;
      if (before.inFlight == kChildMessage) with.push_back(kChildMessage);
      without.push_back(kNextMessage);
      with.push_back(kNextMessage);
      // A writer that got through has done its work.
      const bool takes = before.inFlight != 0 && before.inFlight != kChildMessage;
      const bool allowed =
          finished ? tolvane == (takes ? without : with) : tolvane == with || tolvane == without;
      EXPECT_TRUE(allowed) << "got " << testing::PrintToString(tolvane) << "\nwant "
                           << testing::PrintToString(with) << " or "
                           << testing::PrintToString(without);
      EXPECT_EQ(skarbo, before.skarbo);
      // Drained, the queues are empty and sound: the area goes on working.
      MessageAreaHeader header = Header();
      EXPECT_EQ(header.queues[Tolvane].queueHead, -1);
      EXPECT_EQ(header.queues[Tolvane].queueTail, -1);
      EXPECT_EQ(header.queues[Skarbo].queueHead, -1);
      EXPECT_EQ(header.queues[Skarbo].queueTail, -1);

      // Whatever a stray store makes the header say afterwards, no slot
      // gives a message a second time: each slot below nextFree in turn
      // as Tolvane's head, then every queue pointer zeroed.
      std::vector<std::int32_t> delivered = tolvane;
      delivered.insert(delivered.end(), skarbo.begin(), skarbo.end());
      if (finished && takes) delivered.push_back(before.inFlight);
      auto* shared = reinterpret_cast<MessageAreaHeader*>(coordinator_->View());
      for (std::int32_t slot = (header.nextFree / 204 - 1) * 204; slot >= 0; slot -= 204) {
        shared->queues[Tolvane] = {slot, -1};
        for (std::int32_t mark : Drain(Tolvane)) delivered.push_back(mark);
        shared->queues[Tolvane] = {-1, -1};
      }
      for (QueuePointers& queue : shared->queues) queue = {0, 0};
      for (std::int32_t mark : Drain(Tolvane)) delivered.push_back(mark);
      std::sort(delivered.begin(), delivered.end());
      EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end())
          << "delivered twice: " << testing::PrintToString(delivered);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace tolvane
