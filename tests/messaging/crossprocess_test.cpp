// The message area between real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "areafixture.h"
#include "messaging/messagearea.h"
#include "platform/namedevent.h"
#include "platform/namedmutex.h"
#include "process.h"

namespace tolvane {
namespace {

using test::AreaTest;
using test::ChildProcess;

// A child holding the station's mutex until it is killed.
std::unique_ptr<ChildProcess> HoldMutexInChild() {
  auto child = std::make_unique<ChildProcess>([](const ChildProcess::Ready& ready) {
    NamedMutex mutex;
    if (!mutex.Open(MessageAreaMutexName) || !mutex.Lock()) return 1;
    ready();
    for (;;) pause();
  });
  return child;
}

TEST_F(AreaTest, OneProcessQueuesAnotherWakesAndAnswers) {
  ChildProcess tolvane([](const ChildProcess::Ready& ready) {
    CMessageArea area("Tolvane");
    if (area.Attach(MessageAreaName, Tolvane) != 0) return 10;
    ready();
    if (!area.WaitForMessage(10000)) return 11;
    CMessage request;
    if (!area.Dequeue(Tolvane, request)) return 12;
    if (request.op != OpIdentify || request.serial != 111) return 13;
    CMessage reply;
    reply.to = request.from;
    reply.from = Tolvane;
    reply.serial = request.serial;
    reply.op = request.op;
    reply.result = 77;
    return area.Enqueue(reply, false) == 0 ? 0 : 14;
  });
  ASSERT_TRUE(tolvane.WaitReady());
  EXPECT_EQ(Send(Tolvane, Drovan, OpIdentify), 111);
  ASSERT_TRUE(coordinator_->WaitForMessage(10000));
  CMessage reply;
  ASSERT_TRUE(coordinator_->Dequeue(Drovan, AnySender, 111, reply));
  EXPECT_EQ(reply.result, 77);
  EXPECT_EQ(reply.from, Tolvane);
  EXPECT_EQ(tolvane.Wait(), 0);
}

// Three writers race into Tolvane's queue while this process drains it; the
// small area is compacted over and over. Nothing is lost and every writer's
// messages arrive in the order it sent them.
TEST_F(AreaTest, RacingWritersKeepTheirOrderThroughCompactions) {
  constexpr int kPerWriter = 3000;
  const std::int32_t writers[] = {Lenwick, Skarbo, Quimber};
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (std::int32_t writer : writers) {
    children.push_back(std::make_unique<ChildProcess>([writer](const ChildProcess::Ready&) {
      CMessageArea area("Writer");
      if (area.Attach(MessageAreaName, writer) != 0) return 10;
      for (int i = 0; i < kPerWriter; ++i) {
        CMessage message;
        message.to = Tolvane;
        message.from = writer;
        message.SetArgInt(0, i);
        int result;
        // A full area is tried again after a pause, as a sender would: three
        // writers retrying at once would keep the mutex from the drainer.
        while ((result = area.Enqueue(message, true)) == 1)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (result != 0) return 11;
      }
      return 0;
    }));
  }
  int next[ProcessCount] = {};
  int total = 0;
  std::int32_t lastSerial = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (total < 3 * kPerWriter && std::chrono::steady_clock::now() < deadline) {
    tolvane_->WaitForMessage(100);
    CMessage message;
    while (tolvane_->Dequeue(Tolvane, message)) {
      ASSERT_TRUE(message.from >= Lenwick && message.from <= Quimber) << message.from;
      ASSERT_EQ(message.ArgInt(0), next[message.from]) << "writer " << message.from;
      ASSERT_GT(message.serial, lastSerial);  // serials are handed out under the lock
      lastSerial = message.serial;
      ++next[message.from];
      ++total;
    }
  }
  EXPECT_EQ(total, 3 * kPerWriter);
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(Header().nextMessageSerial, 111 + 3 * kPerWriter);
  EXPECT_EQ(Header().queues[Tolvane].queueHead, -1);
}

TEST_F(AreaTest, WriterKilledWhileHoldingTheMutexDoesNotBlockOthers) {
  std::unique_ptr<ChildProcess> holder = HoldMutexInChild();
  ASSERT_TRUE(holder->WaitReady());
  holder->Kill(SIGKILL);
  EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
  std::int32_t serial = Send(Tolvane, Drovan);
  CMessage taken;
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, taken));
  EXPECT_EQ(taken.serial, serial);
  // And again from another process, which finds the mutex consistent.
  ChildProcess writer([](const ChildProcess::Ready&) {
    CMessageArea area("Skarbo");
    if (area.Attach(MessageAreaName, Skarbo) != 0) return 10;
    CMessage message;
    message.to = Tolvane;
    message.from = Skarbo;
    return area.Enqueue(message, true);
  });
  EXPECT_EQ(writer.Wait(), 0);
  ASSERT_TRUE(tolvane_->Dequeue(Tolvane, Skarbo, 0, taken));
}

// Refusals for identities and self-sends come before the lock: they return
// at once even while another process holds it.
TEST_F(AreaTest, BadIdentitiesAreRefusedWithoutTakingTheLock) {
  std::unique_ptr<ChildProcess> holder = HoldMutexInChild();
  ASSERT_TRUE(holder->WaitReady());
  auto refusals = std::async(std::launch::async, [this] {
    std::vector<int> results;
    for (std::int32_t to : {5, 6, 3}) {
      CMessage message = Request(to, to == 3 ? 3 : 0);
      results.push_back(tolvane_->Enqueue(message, true));
    }
    return results;
  });
  bool finished = refusals.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  holder->Kill(SIGKILL);  // lets a wrongly blocked Enqueue go on
  ASSERT_TRUE(finished);
  EXPECT_EQ(refusals.get(), (std::vector<int>{1, 1, 2}));
  holder->Wait();
  EXPECT_EQ(Header().nextMessageSerial, 111);
}

TEST_F(AreaTest, WaiterKilledOnTheEventLeavesItWorking) {
  ChildProcess waiter([](const ChildProcess::Ready& ready) {
    CMessageArea area("Tolvane");
    if (area.Attach(MessageAreaName, Tolvane) != 0) return 10;
    ready();
    area.WaitForMessage();
    return 0;
  });
  ASSERT_TRUE(waiter.WaitReady());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiter.Kill(SIGKILL);
  waiter.Wait();
  Send(Tolvane, Drovan);
  EXPECT_TRUE(tolvane_->WaitForMessage(2000));
}

TEST(NamedObjects, MutexIsRecursiveForItsThread) {
  test::PrivateNamespace names;
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("SomeMutex"));
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock());
  mutex.Unlock();
  auto other = std::async(std::launch::async, [&] {
    NamedMutex same;
    if (!same.Open("SomeMutex")) return false;
    bool got = same.Lock();
    same.Unlock();
    return got;
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  mutex.Unlock();
  EXPECT_TRUE(other.get());
}

TEST(NamedObjects, EventReleasesOneWaitPerSetAcrossProcesses) {
  test::PrivateNamespace names;
  NamedEvent event;
  ASSERT_TRUE(event.Open("SomeEvent"));
  // Two sets while nobody waits leave the event signalled once: another
  // process gets exactly one release from them. Both sets happen before the
  // other process exists, so the outcome does not depend on scheduling.
  event.Set();
  event.Set();
  ChildProcess waiter([](const ChildProcess::Ready& ready) {
    NamedEvent same;
    if (!same.Open("SomeEvent")) return 10;
    ready();
    if (!same.Wait(10000)) return 11;
    return same.Wait(200) ? 12 : 0;
  });
  ASSERT_TRUE(waiter.WaitReady());
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_FALSE(event.Wait(0));
}

// Two stations on two prefixes: two areas, and what is queued in one is
// never seen, nor woken for, in the other. Each station's Tolvane is a
// process of its own that knows only its prefix.
TEST(NamedObjects, NamespacePrefixKeepsStationsApart) {
  test::PrivateNamespace first;
  EXPECT_EQ(NamedObjectName("SharedMemoryArea"), first.prefix() + "SharedMemoryArea");
  EXPECT_EQ(SharedMemoryName("EventTolvane"), "/" + first.prefix() + "EventTolvane");
  CMessageArea firstArea("Drovan");
  ASSERT_EQ(firstArea.Create(65536, MessageAreaName), 0);
  firstArea.InitializeHeader();
  test::PrivateNamespace second;  // from here on the process's prefix
  CMessageArea secondArea("Drovan");
  ASSERT_EQ(secondArea.Create(65536, MessageAreaName), 0);
  secondArea.InitializeHeader();

  // Each Tolvane counts what reaches it until nothing has come for a while;
  // its exit code is the count, or 100 + the op of a stranger.
  auto tolvane = [](const std::string& prefix, std::int32_t op) {
    return std::make_unique<ChildProcess>([prefix, op](const ChildProcess::Ready& ready) {
      setenv("YARROWBY_NAMESPACE", prefix.c_str(), 1);
      CMessageArea area("Tolvane");
      if (area.Attach(MessageAreaName, Tolvane) != 0) return 99;
      ready();
      int count = 0;
      while (area.WaitForMessage(1500)) {
        CMessage request;
        while (area.Dequeue(Tolvane, request)) {
          if (request.op != op) return 100 + request.op;
          ++count;
        }
      }
      return count;
    });
  };
  auto firstTolvane = tolvane(first.prefix(), OpNoOp);
  auto secondTolvane = tolvane(second.prefix(), OpIdentify);
  ASSERT_TRUE(firstTolvane->WaitReady());
  ASSERT_TRUE(secondTolvane->WaitReady());
  auto send = [](CMessageArea& area, std::int32_t op) {
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = op;
    EXPECT_EQ(area.Enqueue(request, true), 0);
    return request.serial;
  };
  EXPECT_EQ(send(firstArea, OpNoOp), 111);
  EXPECT_EQ(send(secondArea, OpIdentify), 111);  // each area has its own serials
  EXPECT_EQ(send(secondArea, OpIdentify), 112);
  EXPECT_EQ(firstTolvane->Wait(), 1);
  EXPECT_EQ(secondTolvane->Wait(), 2);
  EXPECT_EQ(firstArea.HeaderCopy().nextMessageSerial, 112);
  EXPECT_EQ(secondArea.HeaderCopy().nextMessageSerial, 113);
}

}  // namespace
}  // namespace tolvane
