// Tolvane under load and faults, through real processes: a flood of NoOp
// requests that fills and compacts the area, records of random bytes, a
// coordinator that dies holding the station's mutex, and Tolvane killed in
// the middle of a request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/namedmutex.h"
#include "station.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> Nodes = {
    NetworkLine("archive", "sftp:127.0.0.1:1"),
    NetworkLine("mail", "smtp://127.0.0.1:1", "mailer", "pw", "ops@example.test",
                "station@example.test"),
};

// Resident memory of a process in kB, from /proc.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// Takes every answer that waits in the coordinator's queue.
struct AnswerBook {
  std::int32_t nextSerial = 0;  // the serial whose answers come next
  bool ackSeen = false;
  long answered = 0;
  long faults = 0;

  // Answers come as ack then reply, serial after serial.
  void Take(const CMessage& m) {
    bool isAck = m.wantsReply != 0;
    if (m.serial != nextSerial || isAck == ackSeen || m.result != 0 || m.op != OpNoOp) {
      ++faults;
      return;
    }
    if (isAck) {
      ackSeen = true;
    } else {
      ackSeen = false;
      ++answered;
      ++nextSerial;
    }
  }
};

TEST(ShellLoad, HundredThousandNoOpsAllAnsweredInOrderWithFlatMemory) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();
  CMessageArea& area = station.Coordinator();

  constexpr long total = 100000;
  constexpr long window = 100;  // requests in flight: they and their answers fit the area
  AnswerBook book;
  long sent = 0;
  long refused = 0;
  long residentEarly = -1;
  std::int32_t firstSerial = 0;
  auto deadline = std::chrono::steady_clock::now() + 240s;
  CMessage answer;
  while (book.answered < total && std::chrono::steady_clock::now() < deadline) {
    while (sent < total && sent - book.answered < window) {
      CMessage request;
      request.to = Tolvane;
      request.from = Drovan;
      request.op = OpNoOp;
      request.wantsAck = 1;
      request.wantsReply = 1;
      int queued = area.Enqueue(request, true);
      if (queued != 0) {
        ++refused;
        break;
      }
      if (sent == 0) {
        firstSerial = request.serial;
        book.nextSerial = firstSerial;
      } else if (request.serial != firstSerial + sent) {
        ++book.faults;
      }
      ++sent;
    }
    bool took = false;
    while (area.Dequeue(Drovan, answer)) {
      book.Take(answer);
      took = true;
    }
    if (!took) area.WaitForMessage(20);
    if (residentEarly < 0 && book.answered >= 10000) residentEarly = ResidentKb(station.Pid());
  }
  long residentLate = ResidentKb(station.Pid());

  EXPECT_EQ(book.answered, total);
  EXPECT_EQ(book.faults, 0);
  EXPECT_EQ(refused, 0);
  // Nothing more comes: none was answered twice.
  EXPECT_FALSE(station.TakeReply(0, 300ms).has_value());
  // The log list is also the file's buffer: it never holds more than a
  // batch, so Tolvane's memory stays where it was after 10,000 requests.
  RecordProperty("ResidentKbAfter10k", std::to_string(residentEarly));
  RecordProperty("ResidentKbAfter100k", std::to_string(residentLate));
  std::printf("Tolvane resident memory: %ld kB after 10,000 requests, %ld kB after 100,000\n",
              residentEarly, residentLate);
  EXPECT_GT(residentEarly, 0);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer holds freed memory back in quarantine, so under it the
  // figure grows without a leak; leaks are its own report there.)
  EXPECT_LT(residentLate - residentEarly, 2048);
#endif
  // Refused answers are log lines, echoed on standard output.
  std::string output = station.Output();
  EXPECT_NE(output.find("Error from operation=0"), std::string::npos);
  EXPECT_EQ(output.find("Failed to Q"), std::string::npos);
}

TEST(ShellLoad, RandomRecordsNeverBringTolvaneDown) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();
  CMessageArea& area = station.Coordinator();
  std::mt19937 random(20131216);
  std::uniform_int_distribution<int> byte(0, 255);

  CMessage answer;
  for (int batch = 0; batch < 100; ++batch) {
    for (int i = 0; i < 100; ++i) {
      CMessage record;
      auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
      for (std::size_t b = 0; b < sizeof record; ++b) bytes[b] = static_cast<std::uint8_t>(byte(random));
      record.to = Tolvane;
      record.from = Drovan;
      // Most carry a code of Tolvane's: their texts are random too. Every
      // one claims to be the last piece, so that none waits 30 s for more.
      // Requests that move, delete or write files are left out: with
      // random names they could still reach a real folder (LogDirChg with
      // an empty directory names the root folder).
      if (byte(random) < 200) {
        static const std::int32_t ops[] = {OpNoOp,      OpIdentify, OpInit,
                                           OpSendFile,  OpFetchFile, OpLogOpen,
                                           OpLogClose,  OpEmailSetServer, OpEmailSend};
        record.op = ops[byte(random) % 9];
      }
      record.args[0] |= 0x80;
      int queued = area.Enqueue(record, false);
      ASSERT_EQ(queued, 0);
      while (area.Dequeue(Drovan, answer)) {
      }
    }
    // A good request closes the batch and is answered.
    std::int32_t serial = station.Send(OpNoOp);
    std::optional<CMessage> ack, reply;
    auto end = std::chrono::steady_clock::now() + 60s;
    while ((!ack || !reply) && std::chrono::steady_clock::now() < end) {
      if (area.Dequeue(Drovan, answer)) {
        if (answer.serial == serial && answer.op == OpNoOp) (ack ? reply : ack) = answer;
      } else {
        area.WaitForMessage(20);
      }
    }
    ASSERT_TRUE(ack && reply) << "batch " << batch << "\n" << station.Errors();
    EXPECT_EQ(reply->result, 0);
  }
  EXPECT_EQ(kill(station.Pid(), 0), 0);
  EXPECT_EQ(station.Call(OpIdentify).argCount, 5);
}

TEST(ShellLoad, CoordinatorKilledHoldingTheMutex) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    NamedMutex mutex;
    if (!mutex.Open(MessageAreaMutexName) || !mutex.Lock()) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);

  // The abandoned mutex is taken over: requests are still served.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(station.Call(OpNoOp, {}, 0, 20s).result, 0);
}

// A running Tolvane whose area the test damages while holding the
// station's mutex, the way a faulty sibling or one killed between two
// stores would.
class ShellDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    station.StartAndWaitReady();
    ASSERT_TRUE(mutex.Open(MessageAreaMutexName));
  }
  void SetLink(std::int32_t slot, std::int32_t link) {
    std::memcpy(area.View() + MessageAreaHeaderSize + slot, &link, 4);
  }
  // The station's control file and area, made before the references to them.
  static CMessageArea& Prepared(Station& station) {
    station.WriteControl(Nodes);
    station.CreateArea();
    return station.Coordinator();
  }

  Station station;
  CMessageArea& area = Prepared(station);
  MessageAreaHeader* header = reinterpret_cast<MessageAreaHeader*>(area.View());
  NamedMutex mutex;
};

// Tolvane's queue damaged: Tolvane carries out no request twice and the
// next request is served.
TEST_F(ShellDamage, DamagedQueueNeverRepeatsOrSwallowsARequest) {
  struct Case {
    const char* name;
    int requests;  // NoOps queued under the mutex before the damage
    // Damages the queue; gets the slots of the requests.
    std::function<void(const std::vector<std::int32_t>& slots)> damage;
    bool damagedAreServed;  // false: the damage took them out
  } cases[] = {
      {"a link to its own slot", 1,
       [&](const std::vector<std::int32_t>& slots) { SetLink(slots[0], slots[0]); }, true},
      {"two slots linking to each other", 2,
       [&](const std::vector<std::int32_t>& slots) { SetLink(slots[1], slots[0]); }, true},
      {"head unset, tail set (a taker killed between its stores)", 1,
       [&](const std::vector<std::int32_t>&) { header->queues[Tolvane].queueHead = -1; }, false},
      {"head out of the region, tail set", 1,
       [&](const std::vector<std::int32_t>&) { header->queues[Tolvane].queueHead = 1 << 30; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> serials;
    {
      ASSERT_TRUE(mutex.Lock());
      // Without answers, which would be queued into the slots given back.
      Station::Request quiet;
      quiet.ack = quiet.reply = false;
      for (int i = 0; i < c.requests; ++i) serials.push_back(station.Send(quiet));
      std::vector<std::int32_t> slots;
      for (const QueuedMessage& queued : area.ListQueue(Tolvane)) slots.push_back(queued.offset);
      EXPECT_EQ(slots.size(), serials.size());
      c.damage(slots);
      mutex.Unlock();
    }
    // Tolvane is woken and works on the damaged queue alone for a while.
    std::this_thread::sleep_for(300ms);
    std::int32_t next = station.Send(OpNoOp);
    std::optional<CMessage> ack = station.TakeReply(next, 10s);
    std::optional<CMessage> reply = station.TakeReply(next, 10s);
    EXPECT_TRUE(ack && reply);
    std::this_thread::sleep_for(200ms);  // a request repeated would show by now
    std::vector<std::string> lines = station.LogLines();
    for (std::int32_t serial : serials) {
      std::string received =
          "* Received message from Drovan: op=NoOp  serial=" + std::to_string(serial);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), received), c.damagedAreServed ? 1 : 0)
          << serial;
    }
    std::string received =
        "* Received message from Drovan: op=NoOp  serial=" + std::to_string(next);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), received), 1);
    if (HasFailure()) return;
  }
}

// The number of times Tolvane logged receiving request `serial` from Drovan.
long ReceivedCount(const std::vector<std::string>& lines, std::int32_t serial,
                   const char* op = "NoOp") {
  const std::string received = std::string("* Received message from Drovan: op=") + op +
                               "  serial=" + std::to_string(serial);
  return std::count(lines.begin(), lines.end(), received);
}

// Requests Tolvane has served leave their records in their slots. A stray
// store that points Tolvane's queue back at them, one word or the whole
// set of queue pointers, makes it carry none of them out again.
TEST_F(ShellDamage, ServedRequestsAreNeverCarriedOutAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::int32_t>& served)> damage;
  } cases[] = {
      {"Tolvane's head set to the first served slot",
       [&](const std::vector<std::int32_t>& served) {
         header->queues[Tolvane].queueHead = served[0];
       }},
      {"all ten queue pointers zeroed",
       [&](const std::vector<std::int32_t>&) {
         for (QueuePointers& queue : header->queues) queue = {0, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> serials, slots;
    {
      ASSERT_TRUE(mutex.Lock());
      // From an empty region, so that the served requests lie in the first
      // slots, below a message for Skarbo that keeps them under nextFree.
      const std::int32_t serial = header->nextMessageSerial;
      area.InitializeHeader();
      header->nextMessageSerial = serial;
      Station::Request quiet;
      quiet.ack = quiet.reply = false;
      for (std::int32_t op : {OpInit, OpNoOp, OpIdentify}) {
        quiet.op = op;
        serials.push_back(station.Send(quiet));
      }
      for (const QueuedMessage& queued : area.ListQueue(Tolvane)) slots.push_back(queued.offset);
      CMessage blocker;
      blocker.to = Skarbo;
      blocker.from = Drovan;
      EXPECT_EQ(area.Enqueue(blocker, true), 0);
      mutex.Unlock();
    }
    ASSERT_EQ(slots.size(), 3u);
    ASSERT_GE(station.WaitForLine("* Received message from Drovan: op=Identify  serial=" +
                                  std::to_string(serials[2])),
              0);
    std::this_thread::sleep_for(100ms);  // the Identify is carried out by now
    {
      ASSERT_TRUE(mutex.Lock());
      c.damage(slots);
      mutex.Unlock();
    }
    area.WakeProcess(Tolvane);
    std::this_thread::sleep_for(300ms);
    std::int32_t next = station.Send(OpNoOp);
    EXPECT_TRUE(station.TakeReply(next, 10s) && station.TakeReply(next, 10s));
    std::this_thread::sleep_for(200ms);  // a request repeated would show by now
    std::vector<std::string> lines = station.LogLines();
    EXPECT_EQ(ReceivedCount(lines, serials[0], "Init"), 1);
    EXPECT_EQ(ReceivedCount(lines, serials[1]), 1);
    EXPECT_EQ(ReceivedCount(lines, serials[2], "Identify"), 1);
    EXPECT_EQ(ReceivedCount(lines, next), 1);
    CMessage blocker;
    while (area.Dequeue(Skarbo, blocker)) {
    }
    if (HasFailure()) return;
  }
}

// A link of an answer waiting in the coordinator's queue, aimed where the
// next answers will land, loses none of them when they come.
TEST_F(ShellDamage, LinkAimedAtALaterAnswerLosesNothing) {
  for (int ahead : {0, 1}) {  // the slot of the next acknowledgement, of the next reply
    SCOPED_TRACE("slots ahead: " + std::to_string(ahead));
    std::int32_t first = station.Send(OpNoOp);
    // Both answers wait in the coordinator's queue, untaken.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (area.ListQueue(Drovan).size() < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    {
      ASSERT_TRUE(mutex.Lock());
      std::vector<QueuedMessage> answers = area.ListQueue(Drovan);
      ASSERT_EQ(answers.size(), 2u);
      // The next request lands at nextFree and, taken at once, gives its
      // slot back to its acknowledgement; the reply lands behind.
      std::int32_t link = header->nextFree + ahead * 204;
      SetLink(answers[0].offset, link);
      mutex.Unlock();
    }
    std::int32_t second = station.Send(OpNoOp);
    // Taken only once the second's answers have landed where the link
    // points: taken before, the first's would leave the queue ahead of
    // the damage and nothing would be shown.
    auto answered = [&] {
      std::vector<QueuedMessage> queued = area.ListQueue(Drovan);
      return std::count_if(queued.begin(), queued.end(), [&](const QueuedMessage& entry) {
               return entry.message.serial == second;
             }) == 2;
    };
    end = std::chrono::steady_clock::now() + 10s;
    while (!answered() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    for (std::int32_t serial : {first, first, second, second})
      EXPECT_TRUE(station.TakeReply(serial, 5s).has_value()) << serial;
    if (HasFailure()) return;
  }
}

// One stray store under the station's mutex, as a faulty sibling makes it:
// into a queue pointer (or all ten), nextFree or a link, a slot that holds
// or held a message, a slot ahead of nextFree, -1 or any word.
class StrayStores {
 public:
  explicit StrayStores(CMessageArea& area)
      : area_(area), header_(reinterpret_cast<MessageAreaHeader*>(area.View())) {}
  void Make() {
    const std::int32_t nextFree = header_->nextFree;
    std::int32_t value = 0;
    switch (random_() % 4) {
      case 0:
        value = SlotBelow(nextFree);
        break;
      case 1:
        value = nextFree + SlotBelow(3 * 204);
        break;
      case 2:
        value = -1;
        break;
      default:
        value = static_cast<std::int32_t>(random_());
        break;
    }
    const int target = static_cast<int>(random_() % 13);
    if (target < 10) {
      reinterpret_cast<std::int32_t*>(header_->queues)[target] = value;
    } else if (target == 10) {
      for (QueuePointers& queue : header_->queues) queue = {0, 0};
    } else if (target == 11 || nextFree < 204) {
      header_->nextFree = value;
    } else {
      std::memcpy(area_.View() + MessageAreaHeaderSize + SlotBelow(nextFree), &value, 4);
    }
  }

 private:
  std::int32_t SlotBelow(std::int32_t limit) {
    return std::uniform_int_distribution<std::int32_t>(0, std::max(limit / 204 - 1, 0))(random_) *
           204;
  }
  CMessageArea& area_;
  MessageAreaHeader* header_;
  std::mt19937 random_{20140106};
};

// How often Tolvane logged receiving each NoOp from Drovan, by serial.
std::map<std::int32_t, long> ReceivedNoOps(const std::vector<std::string>& lines) {
  std::map<std::int32_t, long> received;
  const std::string prefix = "* Received message from Drovan: op=NoOp  serial=";
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) ++received[std::stoi(line.substr(prefix.size()))];
  return received;
}

// Random stray stores while requests flow. Made between rounds, while both
// queues are empty, they touch nothing queued: every request is carried
// out exactly once and every answer comes. Made while requests wait, they
// may lose what they touch, but no request is ever carried out twice, and
// what is queued after the last of them is served.
TEST_F(ShellDamage, StrayStoresNeverRepeatARequestNorLoseALaterOne) {
  StrayStores stray(area);
  Station::Request quiet;
  quiet.ack = quiet.reply = false;

  // Between rounds: four quiet requests and one with a reply, then a store.
  std::vector<std::int32_t> between;
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(mutex.Lock());
    for (int i = 0; i < 4; ++i) between.push_back(station.Send(quiet));
    mutex.Unlock();
    Station::Request closing;
    closing.ack = false;
    std::int32_t closer = station.Send(closing);
    between.push_back(closer);
    std::optional<CMessage> reply = station.TakeReply(closer, 10s);
    ASSERT_TRUE(reply.has_value()) << "round " << round;
    ASSERT_EQ(reply->from, Tolvane) << "round " << round;
    ASSERT_TRUE(mutex.Lock());
    stray.Make();
    mutex.Unlock();
    if (round % 8 == 0) area.WakeProcess(Tolvane);
  }
  // While requests wait: five quiet requests and a store in each round.
  std::vector<std::int32_t> during;
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(mutex.Lock());
    for (int i = 0; i < 5; ++i) during.push_back(station.Send(quiet));
    stray.Make();
    mutex.Unlock();
    if (round % 4 == 0) std::this_thread::sleep_for(1ms);
  }

  std::int32_t last = station.Send(OpNoOp);
  EXPECT_TRUE(station.TakeReply(last, 10s) && station.TakeReply(last, 10s));
  std::this_thread::sleep_for(200ms);  // a request repeated would show by now
  std::map<std::int32_t, long> received = ReceivedNoOps(station.LogLines());
  long missing = 0, repeated = 0, lost = 0;
  for (std::int32_t serial : between) {
    missing += received[serial] == 0;
    repeated += received[serial] > 1;
  }
  for (std::int32_t serial : during) {
    lost += received[serial] == 0;
    repeated += received[serial] > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(received[last], 1);
  RecordProperty("LostToStoresWhileWaiting", std::to_string(lost));
  std::printf("requests lost to stray stores made while they waited: %ld of %zu\n", lost,
              during.size());
}

// A multi-piece text whose first piece has no serial (a sender that queued
// it without asking the area for one) cannot be gathered: it gets its
// unpacking line at once, and the requests behind it are served.
TEST(ShellLoad, TextWithoutSerialDoesNotSwallowTheNextRequests) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();
  CMessage piece;
  piece.to = Tolvane;
  piece.from = Drovan;
  piece.op = OpSendFile;
  piece.wantsReply = 1;
  piece.SetPieceHeader(0, false, 0, 6);
  std::memcpy(piece.PieceData(), "/data", 6);
  ASSERT_EQ(station.Coordinator().Enqueue(piece, false), 0);
  std::int32_t first = station.Send(OpNoOp);
  std::int32_t second = station.Send(OpIdentify);
  for (std::int32_t serial : {first, second}) {
    std::optional<CMessage> ack = station.TakeReply(serial, 10s);
    std::optional<CMessage> reply = station.TakeReply(serial, 10s);
    ASSERT_TRUE(ack && reply) << serial << "\n" << station.Output();
    EXPECT_EQ(reply->result, 0);
  }
  EXPECT_GE(station.WaitForLine("Error 3 unpacking send file message Serial=0", 0, 1s), 0)
      << station.Output();
  std::optional<CMessage> reply = station.TakeReply(0, 1s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->op, OpSendFile);
}

TEST(ShellLoad, KilledDuringARequestAndStartedAgainServesWhatIsQueued) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();

  // A FetchFile whose text never ends keeps Tolvane inside the request.
  Station::Request slow;
  slow.op = OpFetchFile;
  slow.text = ArgumentText({"archive", "/remote", "file", "/tmp", "file"});
  slow.pieceSize = 8;
  slow.withLastPiece = false;
  std::int32_t stuck = station.Send(slow);
  ASSERT_TRUE(station.TakeReply(stuck).has_value());  // its acknowledgement
  std::int32_t a = station.Send(OpNoOp);
  std::int32_t b = station.Send(OpIdentify);
  std::this_thread::sleep_for(200ms);
  station.Kill();

  station.StartAndWaitReady();
  for (std::int32_t serial : {a, b}) {
    std::optional<CMessage> ack = station.TakeReply(serial);
    std::optional<CMessage> reply = station.TakeReply(serial);
    ASSERT_TRUE(ack && reply) << serial << "\n" << station.Output();
    EXPECT_EQ(reply->result, 0);
  }
  EXPECT_EQ(station.Call(OpNoOp).result, 0);
}

}  // namespace
}  // namespace tolvane::test
