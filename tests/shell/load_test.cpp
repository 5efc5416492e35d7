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

// A sibling damages Tolvane's queue while holding the station's mutex, the
// way a faulty writer or one killed between two stores would. Tolvane
// carries out no request twice and the next request is served.
TEST(ShellLoad, DamagedQueueNeverRepeatsOrSwallowsARequest) {
  Station station;
  station.WriteControl(Nodes);
  station.CreateArea();
  station.StartAndWaitReady();
  CMessageArea& area = station.Coordinator();
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open(MessageAreaMutexName));
  auto* header = reinterpret_cast<MessageAreaHeader*>(area.View());
  auto setLink = [&](std::int32_t slot, std::int32_t link) {
    std::memcpy(area.View() + MessageAreaHeaderSize + slot, &link, 4);
  };

  struct Case {
    const char* name;
    int requests;  // NoOps queued under the mutex before the damage
    // Damages the queue; gets the slots of the requests.
    std::function<void(const std::vector<std::int32_t>& slots)> damage;
    bool damagedAreServed;  // false: the damage took them out
  } cases[] = {
      {"a link to its own slot", 1,
       [&](const std::vector<std::int32_t>& slots) { setLink(slots[0], slots[0]); }, true},
      {"two slots linking to each other", 2,
       [&](const std::vector<std::int32_t>& slots) { setLink(slots[1], slots[0]); }, true},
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
