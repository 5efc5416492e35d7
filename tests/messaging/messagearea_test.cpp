#include "messaging/messagearea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "areafixture.h"
#include "platform/windowdatagram.h"

namespace tolvane {
namespace {

using test::AreaTest;

std::vector<std::int32_t> Serials(const std::vector<QueuedMessage>& queue) {
  std::vector<std::int32_t> serials;
  for (const QueuedMessage& entry : queue) serials.push_back(entry.message.serial);
  return serials;
}

TEST_F(AreaTest, OneGranuleAreaHasItsHeader) {
  MessageAreaHeader header = Header();
  EXPECT_EQ(coordinator_->MappingSize(), 65536u);
  EXPECT_EQ(header.nextMessageSerial, 111);
  EXPECT_EQ(header.startMsgs, 68);
  EXPECT_EQ(header.nextFree, 0);
  EXPECT_EQ(header.maxMsg, 65468);
  for (const QueuePointers& queue : header.queues) {
    EXPECT_EQ(queue.queueHead, -1);
    EXPECT_EQ(queue.queueTail, -1);
  }
  EXPECT_EQ(header.attached[Drovan], 1);
  EXPECT_EQ(header.attached[Tolvane], 1);
  EXPECT_EQ(header.attached[Skarbo], 0);
  EXPECT_EQ(coordinator_->OwnId(), 0);
  EXPECT_EQ(tolvane_->OwnId(), 3);
}

TEST_F(AreaTest, CreateRoundsUpAndRefusesAnExistingArea) {
  CMessageArea second("Drovan");
  EXPECT_EQ(second.Create(100, MessageAreaName), 1);
  CMessageArea bigger("Drovan");
  ASSERT_EQ(bigger.Create(65537, "OtherArea"), 0);
  EXPECT_EQ(bigger.MappingSize(), 131072u);
  CMessageArea missing("Tolvane");
  EXPECT_EQ(missing.Attach("NoSuchArea", Tolvane), 1);
  EXPECT_FALSE(missing.IsAttached());
}

TEST_F(AreaTest, SerialsStartAt111AndRefusalsConsumeNone) {
  EXPECT_EQ(Send(Tolvane, Drovan), 111);
  EXPECT_EQ(Send(Tolvane, Drovan), 112);
  struct Case {
    std::int32_t to, from;
    int result;
  } cases[] = {{Tolvane, Tolvane, 2}, {5, Drovan, 1}, {6, Drovan, 1},
               {Tolvane, 6, 1},       {-1, Drovan, 1}, {Drovan, 5, 1}};
  for (const Case& c : cases) {
    CMessage message = Request(c.to, c.from);
    EXPECT_EQ(tolvane_->Enqueue(message, true), c.result) << c.to << " " << c.from;
    EXPECT_EQ(message.serial, 0);
  }
  EXPECT_EQ(Header().nextMessageSerial, 113);
  EXPECT_EQ(Header().nextFree, 2 * 204);
}

TEST_F(AreaTest, MessageWithoutNewSerialKeepsItsOwn) {
  CMessage message = Request(Drovan, Tolvane);
  message.serial = 4242;
  ASSERT_EQ(tolvane_->Enqueue(message, false), 0);
  CMessage taken;
  ASSERT_TRUE(coordinator_->Dequeue(Drovan, taken));
  EXPECT_EQ(taken.serial, 4242);
  EXPECT_EQ(Header().nextMessageSerial, 111);
}

TEST_F(AreaTest, TakingFromTheMiddleLeavesAHoleAndTheLastSlotComesBack) {
  std::int32_t a = Send(Tolvane, Drovan);
  std::int32_t b = Send(Tolvane, Drovan);
  std::int32_t c = Send(Tolvane, Drovan);
  CMessage taken;
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, AnySender, b, taken));
  EXPECT_EQ(taken.serial, b);
  std::vector<QueuedMessage> queue = coordinator_->ListQueue(Tolvane);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(Header().queues[Tolvane].queueHead, 0);
  EXPECT_EQ(queue[0].message.serial, a);
  EXPECT_EQ(queue[0].link, 2 * 204);
  EXPECT_EQ(Header().nextFree, 3 * 204);
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, AnySender, c, taken));
  EXPECT_EQ(Header().nextFree, 2 * 204);
  EXPECT_EQ(Header().queues[Tolvane].queueTail, 0);
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken));
  EXPECT_EQ(taken.serial, a);
  EXPECT_EQ(Header().queues[Tolvane].queueHead, -1);
  EXPECT_EQ(Header().queues[Tolvane].queueTail, -1);
}

TEST_F(AreaTest, FiltersPickSenderSerialAndOperation) {
  CMessage fromSkarbo = Request(Tolvane, Skarbo, OpSendFile);
  ASSERT_EQ(coordinator_->Enqueue(fromSkarbo, true), 0);
  std::int32_t noOp = Send(Tolvane, Drovan, OpNoOp);
  std::int32_t identify = Send(Tolvane, Drovan, OpIdentify);
  std::int32_t zero = Send(Tolvane, Drovan, 0);

  CMessage taken;
  const std::int32_t zeroAndSendFile[] = {0, OpSendFile};
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Drovan, 0, 2, zeroAndSendFile, taken));
  EXPECT_EQ(taken.serial, zero);  // the list {0, 70} is no wildcard
  EXPECT_FALSE(tolvane_->Dequeue(Tolvane, Drovan, 0, 2, zeroAndSendFile, taken));
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Drovan, 0, OpIdentify, taken));
  EXPECT_EQ(taken.serial, identify);
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Drovan, 0, 0, taken));  // single 0: any operation
  EXPECT_EQ(taken.serial, noOp);
  EXPECT_FALSE(tolvane_->Dequeue(Tolvane, Drovan, 0, taken));
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Skarbo, 0, taken));
  EXPECT_EQ(taken.serial, fromSkarbo.serial);
}

TEST_F(AreaTest, EmptyDequeueMarksNoProcessAndKeepsTheRest) {
  CMessage output = Request(Tolvane, Drovan, OpSendFile);
  output.serial = 500;
  output.result = 9;
  output.args[7] = 42;
  const std::int32_t queues[] = {Tolvane, 5, -1};
  for (std::int32_t queue : queues) {
    EXPECT_FALSE(tolvane_->Dequeue(queue, output));
    EXPECT_EQ(output.to, 6);
    EXPECT_EQ(output.from, 6);
    EXPECT_EQ(output.serial, 0);
    EXPECT_EQ(output.op, OpSendFile);
    EXPECT_EQ(output.result, 9);
    EXPECT_EQ(output.args[7], 42);
  }
}

// No sender can queue a message from "no process" (6): one in a queue is
// damage. It is dropped, and the search goes on to the messages behind it
// instead of reporting an empty queue.
TEST_F(AreaTest, MessageFromNoProcessIsDroppedAndTheSearchGoesOn) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "take-first");
    std::int32_t damaged = Send(Tolvane, Drovan);
    std::int32_t next = Send(Tolvane, Drovan);
    std::vector<QueuedMessage> queue = coordinator_->ListQueue(Tolvane);
    ASSERT_EQ(queue.size(), 2u);
    std::int32_t none = NoProcess;
    std::memcpy(coordinator_->View() + 68 + queue[0].offset + 4 + 12, &none, 4);  // `from`
    CMessage taken;
    ASSERT_TRUE(filtered ? tolvane_->Dequeue(Tolvane, AnySender, next, taken)
                         : tolvane_->Dequeue(Tolvane, taken));
    EXPECT_EQ(taken.serial, next);
    EXPECT_NE(taken.serial, damaged);
    EXPECT_FALSE(tolvane_->Dequeue(Tolvane, taken));
  }
}

TEST_F(AreaTest, FullAreaCompactsAndStillRefusesWithQueuesIntact) {
  for (int i = 0; i < 320; ++i) Send(i % 2 ? Tolvane : Skarbo, Drovan);
  EXPECT_EQ(Header().nextFree, 65280);
  std::vector<std::int32_t> tolvaneBefore = Serials(coordinator_->ListQueue(Tolvane));
  std::vector<std::int32_t> skarboBefore = Serials(coordinator_->ListQueue(Skarbo));
  CMessage oneMore = Request(Tolvane, Drovan);
  EXPECT_EQ(coordinator_->Enqueue(oneMore, true), 1);
  EXPECT_EQ(oneMore.serial, 0);
  EXPECT_EQ(Header().nextMessageSerial, 111 + 320);
  EXPECT_EQ(Header().nextFree, 65280);
  EXPECT_EQ(Serials(coordinator_->ListQueue(Tolvane)), tolvaneBefore);
  EXPECT_EQ(Serials(coordinator_->ListQueue(Skarbo)), skarboBefore);
}

TEST_F(AreaTest, CompactionClosesHolesKeepsSerialsAndWakesReceivers) {
  // 320 slots handed out, then every third taken from the middle.
  for (int i = 0; i < 320; ++i) Send(i % 2 ? Tolvane : Quimber, i % 3 ? Drovan : Skarbo);
  CMessage taken;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Skarbo, 0, taken));
  std::vector<std::int32_t> tolvaneBefore = Serials(coordinator_->ListQueue(Tolvane));
  std::vector<std::int32_t> quimberBefore = Serials(coordinator_->ListQueue(Quimber));
  ASSERT_EQ(Header().nextFree, 65280);

  CMessageArea quimber("Quimber");
  ASSERT_EQ(quimber.Attach(MessageAreaName, Quimber), 0);
  quimber.WaitForMessage(0);  // clear the wake-ups so far
  tolvane_->WaitForMessage(0);
  std::int32_t serial = Header().nextMessageSerial;

  CMessage reply = Request(Drovan, Tolvane);
  ASSERT_EQ(tolvane_->Enqueue(reply, true), 0);
  EXPECT_EQ(reply.serial, serial);
  EXPECT_EQ(Header().nextMessageSerial, serial + 1);
  std::size_t live = tolvaneBefore.size() + quimberBefore.size() + 1;
  EXPECT_EQ(Header().nextFree, static_cast<std::int32_t>(204 * live));
  EXPECT_EQ(Serials(coordinator_->ListQueue(Tolvane)), tolvaneBefore);
  EXPECT_EQ(Serials(coordinator_->ListQueue(Quimber)), quimberBefore);
  // Slots lie without holes from 0.
  std::vector<bool> used(live, false);
  for (std::int32_t p = 0; p < ProcessCount; ++p)
    for (const QueuedMessage& entry : coordinator_->ListQueue(p)) {
      ASSERT_EQ(entry.offset % 204, 0);
      ASSERT_LT(static_cast<std::size_t>(entry.offset / 204), live);
      used[entry.offset / 204] = true;
    }
  for (bool slot : used) EXPECT_TRUE(slot);
  EXPECT_TRUE(quimber.WaitForMessage(0));
  EXPECT_TRUE(tolvane_->WaitForMessage(0));
}

TEST_F(AreaTest, WindowDatagramGoesToTheCoordinatorOnly) {
  WindowEndpoint window;
  std::int32_t number = 7000 + static_cast<std::int32_t>(getpid() % 20000);
  ASSERT_TRUE(window.Bind(number));
  coordinator_->SetCoordinatorWindow(number);

  Send(Tolvane, Drovan);
  EXPECT_FALSE(window.Receive(100).has_value());
  CMessage reply = Request(Drovan, Tolvane);
  ASSERT_EQ(tolvane_->Enqueue(reply, true), 0);
  std::optional<WindowDatagram> datagram = window.Receive(2000);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->message, 0x0502);
  EXPECT_EQ(datagram->firstParameter, Tolvane);
  EXPECT_EQ(datagram->secondParameter, 0);
}

TEST_F(AreaTest, EventsWakeTheReceiverOnceForSeveralSets) {
  EXPECT_FALSE(tolvane_->WaitForMessage(0));
  Send(Tolvane, Drovan);
  Send(Tolvane, Drovan);
  EXPECT_TRUE(tolvane_->WaitForMessage(1000));
  EXPECT_FALSE(tolvane_->WaitForMessage(50));
  EXPECT_FALSE(coordinator_->WaitForMessage(0));
}

// Damaged offsets in the shared block are never followed.
TEST_F(AreaTest, OffsetsOutsideTheRegionEndTheQueue) {
  std::int32_t a = Send(Tolvane, Drovan);
  Send(Tolvane, Drovan);
  std::int32_t c = Send(Tolvane, Drovan);
  auto* header = reinterpret_cast<MessageAreaHeader*>(coordinator_->View());
  std::uint8_t* region = coordinator_->View() + 68;
  // The first slot's link points far outside: the queue goes on at its
  // tail, the message in between is lost with the link.
  std::int32_t bad = 1 << 30;
  std::memcpy(region, &bad, 4);
  CMessage taken;
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken));
  EXPECT_EQ(taken.serial, a);
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken));
  EXPECT_EQ(taken.serial, c);
  EXPECT_FALSE(tolvane_->Dequeue(Tolvane, taken));
  EXPECT_EQ(header->queues[Tolvane].queueHead, -1);
  EXPECT_EQ(header->queues[Tolvane].queueTail, -1);

  const std::int32_t heads[] = {-5, 65468 - 100, 1 << 30, 65468};
  for (std::int32_t head : heads) {
    header->queues[Tolvane].queueHead = head;
    header->queues[Tolvane].queueTail = head;
    EXPECT_FALSE(tolvane_->Dequeue(Tolvane, AnySender, 0, taken)) << head;
    EXPECT_FALSE(tolvane_->Dequeue(Tolvane, Drovan, 5, taken)) << head;
    EXPECT_TRUE(coordinator_->ListQueue(Tolvane).empty());
    // Queuing behind a damaged tail starts the queue afresh.
    std::int32_t serial = Send(Tolvane, Drovan);
    ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken)) << head;
    EXPECT_EQ(taken.serial, serial);
  }
}

TEST_F(AreaTest, LinksInACircleDoNotHangAndCompactionHealsTheHeader) {
  Send(Tolvane, Drovan);
  Send(Tolvane, Drovan);
  auto* header = reinterpret_cast<MessageAreaHeader*>(coordinator_->View());
  std::uint8_t* region = coordinator_->View() + 68;
  std::int32_t first = 0;
  std::memcpy(region + 204, &first, 4);  // the second slot links back to the first
  CMessage taken;
  EXPECT_FALSE(tolvane_->Dequeue(Tolvane, AnySender, 999, taken));
  EXPECT_LE(coordinator_->ListQueue(Tolvane).size(), 65468u / 204);
  // The take-first drain ends too, each message taken once.
  std::vector<std::int32_t> drained;
  while (drained.size() < 10 && tolvane_->Dequeue(Tolvane, taken)) drained.push_back(taken.serial);
  EXPECT_EQ(drained, (std::vector<std::int32_t>{111, 112}));

  // A nonsense nextFree and maxMsg make the next Enqueue rebuild the area.
  header->nextFree = -400;
  header->maxMsg = 1 << 30;
  std::int32_t serial = Send(Skarbo, Drovan);
  EXPECT_EQ(header->maxMsg, 65468);
  EXPECT_GE(header->nextFree, 204);
  ASSERT_TRUE(tolvane_->Dequeue(Skarbo, taken));
  EXPECT_EQ(taken.serial, serial);
}

// A link that does not point past the slot holding it leads back (or into
// the slot itself): every walk stops following links there and goes on at
// the tail, where later messages are linked; no message is taken twice.
// Messages between the damaged link and the tail are lost with it.
TEST_F(AreaTest, LinksThatLeadBackEndTheQueueInEveryWalk) {
  struct Case {
    const char* name;
    int slot;        // whose link is damaged (slots 0, 1, 2 hold messages 0, 1, 2)
    int linkSlot;    // the slot it is made to point at
    int linkExtra;   // bytes added to that slot's offset
    std::vector<int> delivered;  // the messages that still come out
  } cases[] = {
      {"the first links to itself", 0, 0, 0, {0, 2}},
      {"the second links to itself", 1, 1, 0, {0, 1, 2}},
      {"the last links to itself", 2, 2, 0, {0, 1, 2}},
      {"the second links back to the first", 1, 0, 0, {0, 1, 2}},
      {"the last links back to the first", 2, 0, 0, {0, 1, 2}},
      {"the first links into its own bytes", 0, 0, 100, {0, 2}},
  };
  enum Walk { TakeFirst, Filtered, Listing, Compaction };
  for (const Case& c : cases) {
    for (Walk walk : {TakeFirst, Filtered, Listing, Compaction}) {
      SCOPED_TRACE(std::string(c.name) + ", walk " + std::to_string(walk));
      coordinator_->InitializeHeader();
      std::vector<std::int32_t> serials;
      for (int i = 0; i < 3; ++i) serials.push_back(Send(Tolvane, Drovan));
      std::int32_t link = c.linkSlot * 204 + c.linkExtra;
      std::memcpy(coordinator_->View() + 68 + c.slot * 204, &link, 4);
      std::vector<std::int32_t> expected;
      for (int i : c.delivered) expected.push_back(serials[i]);

      std::vector<std::int32_t> got;
      CMessage taken;
      if (walk == Listing) {
        got = Serials(coordinator_->ListQueue(Tolvane));
      } else {
        if (walk == Compaction) coordinator_->Compact();
        while (got.size() < 10 && (walk == Filtered ? tolvane_->Dequeue(Tolvane, Drovan, 0, taken)
                                                    : tolvane_->Dequeue(Tolvane, taken)))
          got.push_back(taken.serial);
      }
      EXPECT_EQ(got, expected);
      // The queue works on: the next message is delivered, once.
      for (int i = 0; i < 10 && tolvane_->Dequeue(Tolvane, taken); ++i) {
      }
      std::int32_t next = Send(Tolvane, Drovan);
      got.clear();
      while (got.size() < 10 && tolvane_->Dequeue(Tolvane, taken)) got.push_back(taken.serial);
      EXPECT_EQ(got, std::vector<std::int32_t>{next});
    }
  }
}

// Stray stores into the header and the links, as a faulty sibling makes
// them: offsets of whole slots.
class StrayStoreTest : public AreaTest {
 public:
  MessageAreaHeader& Shared() {
    return *reinterpret_cast<MessageAreaHeader*>(coordinator_->View());
  }
  void SetLink(std::int32_t slot, std::int32_t link) {
    std::memcpy(coordinator_->View() + MessageAreaHeaderSize + slot, &link, 4);
  }
  // Every serial a drain of `queue` gives (at most 20), by the walk asked for.
  enum Walk { TakeFirst, Filtered, CompactedFirst };
  std::vector<std::int32_t> Drain(std::int32_t queue, Walk walk = TakeFirst) {
    if (walk == CompactedFirst) coordinator_->Compact();
    std::vector<std::int32_t> serials;
    CMessage taken;
    while (serials.size() < 20 &&
           (walk == Filtered ? tolvane_->Dequeue(queue, AnySender, 0, 2, kTwoOps, taken)
                             : tolvane_->Dequeue(queue, taken)))
      serials.push_back(taken.serial);
    return serials;
  }

 protected:
  static constexpr std::int32_t kTwoOps[2] = {OpNoOp, OpIdentify};
};

// A slot whose message was taken never gives it again, whatever a stray
// store makes the header or a link say afterwards.
TEST_F(StrayStoreTest, TakenSlotIsNeverTakenAgain) {
  // Slots 0 to 2 hold Tolvane's messages A, B and C, slot 3 Skarbo's S;
  // some of Tolvane's are taken (their slots are holes below nextFree),
  // then the damage comes.
  struct Case {
    const char* name;
    std::vector<int> taken;  // of A, B, C (0, 1, 2), taken by serial
    std::function<void(StrayStoreTest&)> damage;
    std::vector<int> delivered;  // what may still come out, in order
  } cases[] = {
      {"Tolvane's head set to the first taken slot",
       {0, 1},
       [](StrayStoreTest& t) { t.Shared().queues[Tolvane].queueHead = 0; },
       {2}},
      // A taken slot's link is cut: nothing leads on to C.
      {"head at the second taken slot, tail cleared",
       {0, 1},
       [](StrayStoreTest& t) {
         t.Shared().queues[Tolvane] = {204, -1};
       },
       {}},
      {"all ten queue pointers zeroed",
       {0, 1},
       [](StrayStoreTest& t) {
         for (QueuePointers& queue : t.Shared().queues) queue = {0, 0};
       },
       {}},
      {"a link turned back to the taken slot it once led to",
       {1},
       [](StrayStoreTest& t) { t.SetLink(0, 204); },
       {0, 2}},
  };
  for (Walk walk : {TakeFirst, Filtered, CompactedFirst}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", walk " + std::to_string(walk));
      coordinator_->InitializeHeader();
      std::vector<std::int32_t> serials;
      for (int i = 0; i < 3; ++i) serials.push_back(Send(Tolvane, Drovan));
      std::int32_t skarbo = Send(Skarbo, Drovan);
      CMessage taken;
      for (int i : c.taken) ASSERT_TRUE(tolvane_->Dequeue(Tolvane, AnySender, serials[i], taken));
      c.damage(*this);

      std::vector<std::int32_t> expected;
      for (int i : c.delivered) expected.push_back(serials[i]);
      EXPECT_EQ(Drain(Tolvane, walk), expected);
      // Skarbo's S comes out once, unless the damage reached its pointers.
      std::vector<std::int32_t> rest = Drain(Skarbo);
      EXPECT_TRUE(rest.empty() || rest == std::vector<std::int32_t>{skarbo});
      // The area works on.
      std::int32_t next = Send(Tolvane, Drovan);
      EXPECT_EQ(Drain(Tolvane), std::vector<std::int32_t>{next});
      if (HasFailure()) return;
    }
  }
}

// Damage may lose what it touches, but a pointer aimed at where a later
// message will land must not lie in wait for it: everything queued after
// the damage comes out, once, from its own queue.
TEST_F(StrayStoreTest, PointerAimedAtAFutureSlotSwallowsNothingQueuedLater) {
  // Before: A and B for Drovan in slots 0 and 1, S for Skarbo in slot 2.
  // After the damage, as things stand, C for Drovan would land in slot 3,
  // T for Quimber in slot 4 and D for Drovan in slot 5.
  struct Case {
    const char* name;
    std::function<void(StrayStoreTest&)> damage;
    bool skarboKeepsS;
  } cases[] = {
      {"A's link at C's slot", [](StrayStoreTest& t) { t.SetLink(0, 3 * 204); }, true},
      {"A's link at T's slot, in another queue", [](StrayStoreTest& t) { t.SetLink(0, 4 * 204); },
       true},
      {"Skarbo's tail at D's slot",
       [](StrayStoreTest& t) { t.Shared().queues[Skarbo].queueTail = 5 * 204; }, true},
      {"Skarbo's head at C's slot",
       [](StrayStoreTest& t) { t.Shared().queues[Skarbo].queueHead = 3 * 204; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_->InitializeHeader();
    std::int32_t a = Send(Drovan, Tolvane);
    std::int32_t b = Send(Drovan, Tolvane);
    std::int32_t s = Send(Skarbo, Tolvane);
    c.damage(*this);
    std::int32_t cSerial = Send(Drovan, Tolvane);
    std::int32_t t = Send(Quimber, Tolvane);
    std::int32_t d = Send(Drovan, Tolvane);

    EXPECT_EQ(Drain(Skarbo),
              c.skarboKeepsS ? std::vector<std::int32_t>{s} : std::vector<std::int32_t>{});
    EXPECT_EQ(Drain(Drovan), (std::vector<std::int32_t>{a, b, cSerial, d}));
    EXPECT_EQ(Drain(Quimber), std::vector<std::int32_t>{t});
    if (HasFailure()) return;
  }
}

// A stray head at a taken slot, in a queue without a tail (whose links
// only nextFree bounds): neither the taken slot's old link nor one aimed
// ahead leads it into another queue's messages.
TEST_F(StrayStoreTest, StrayHeadAtATakenSlotTakesNothingOfAnotherQueue) {
  struct Case {
    const char* name;
    std::function<void(StrayStoreTest&)> damage;
  } cases[] = {
      {"Drovan's head at the taken slot 0",
       [](StrayStoreTest& t) { t.Shared().queues[Drovan].queueHead = 0; }},
      {"and slot 0's link aimed at where Z lands",
       [](StrayStoreTest& t) {
         t.Shared().queues[Drovan].queueHead = 0;
         t.SetLink(0, 2 * 204);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator_->InitializeHeader();
    Send(Tolvane, Drovan);  // X in slot 0, taken below
    std::int32_t y = Send(Tolvane, Drovan);
    CMessage taken;
    ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken));
    c.damage(*this);
    std::int32_t z = Send(Tolvane, Drovan);
    EXPECT_EQ(Drain(Drovan), std::vector<std::int32_t>{});
    EXPECT_EQ(Drain(Tolvane), (std::vector<std::int32_t>{y, z}));
    if (HasFailure()) return;
  }
}

// A head set into the middle of the slots makes a slot that overlaps
// another queue's: the compaction leaves out only the slot overlapped, and
// the rest of that queue, and what is queued to it later, come through.
TEST_F(StrayStoreTest, OverlappingSlotCostsOnlyTheSlotItOverlaps) {
  Send(Skarbo, Drovan);  // slot 0, taken below
  std::int32_t d1 = Send(Drovan, Tolvane);
  std::int32_t d2 = Send(Drovan, Tolvane);
  CMessage taken;
  ASSERT_TRUE(tolvane_->Dequeue(Skarbo, taken));
  Shared().queues[Lenwick] = {102, 102};  // over the end of slot 0 and D1's slot
  std::int32_t d3 = Send(Drovan, Tolvane);
  coordinator_->Compact();
  std::vector<std::int32_t> drained = Drain(Drovan);
  EXPECT_TRUE(drained == (std::vector<std::int32_t>{d2, d3}) ||
              drained == (std::vector<std::int32_t>{d1, d2, d3}))
      << testing::PrintToString(drained);
  (void)Drain(Lenwick);
  std::int32_t next = Send(Lenwick, Drovan);
  EXPECT_EQ(Drain(Lenwick), std::vector<std::int32_t>{next});
}

TEST(AreaAttach, TooSmallObjectCannotBeMapped) {
  test::PrivateNamespace names;
  SharedMemoryMapping tiny;
  ASSERT_EQ(tiny.CreateNew(SharedMemoryName("SmallArea"), 40), SharedMemoryMapping::OpenResult::Ok);
  CMessageArea area("Tolvane");
  EXPECT_EQ(area.Attach("SmallArea", Tolvane), 2);
  EXPECT_FALSE(area.IsAttached());
  CMessage message;
  message.to = Drovan;
  message.from = Tolvane;
  EXPECT_EQ(area.Enqueue(message, true), 1);
  EXPECT_FALSE(area.Dequeue(Tolvane, message));
}

TEST(BuildStamp, CountsEveryMonthAs31DaysAndTakesOffSummerTime) {
  struct Case {
    const char* text;
    std::int32_t stamp;
  } cases[] = {
      {"Mon Dec 16 12:31:43 2013", 448633903},
      {"Sat Jan  1 00:00:00 2000", 0},
      // 2013: summer time from 10 March 02:00 to 3 November 02:00.
      {"Sun Mar 10 01:59:59 2013", ((((13 * 12 + 2) * 31 + 9) * 24 + 1) * 60 + 59) * 60 + 59},
      {"Sun Mar 10 02:00:00 2013", (((13 * 12 + 2) * 31 + 9) * 24 + 2) * 3600 - 3600},
      {"Sun Nov  3 01:59:59 2013",
       ((((13 * 12 + 10) * 31 + 2) * 24 + 1) * 60 + 59) * 60 + 59 - 3600},
      {"Sun Nov  3 02:00:00 2013", (((13 * 12 + 10) * 31 + 2) * 24 + 2) * 3600},
      {"garbage", 0},
      {"Mon Foo 16 12:31:43 2013", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CMessageArea::BuildStamp(c.text), c.stamp) << c.text;
  CMessageArea area("Tolvane");
  EXPECT_GT(area.BuildStamp(), 448633903);
}

}  // namespace
}  // namespace tolvane
