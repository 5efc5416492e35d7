// The coordinator tool, run as a program against a real area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/messagearea.h"
#include "messaging/receivearguments.h"
#include "platform/namedmutex.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::BackgroundProgram;
using test::ProgramResult;

// Runs yarrowby as a separate process, which sends as Drovan unless told otherwise, while the test
// plays the other side through tolvane_. The two meet only in the shared area, so tests check exit
// codes, printed text and the queues.
class YarrowbyTest : public ::testing::Test {
 protected:
  // Blocks until the tool ends, for at most 60 seconds. Tests that must act while the tool is
  // running use BackgroundProgram instead.
  ProgramResult Run(const std::vector<std::string>& arguments) {
    return test::RunProgram(test::BuiltProgram("yarrowby"), arguments, 60);
  }
  // The tool makes the area and the test then joins it as Tolvane. In a new area the first serial
  // handed out is 111, which several tests rely on.
  void CreateArea() {
    ProgramResult created = Run({"create"});
    ASSERT_EQ(created.exitCode, 0) << created.errors;
    ASSERT_EQ(tolvane_.Attach(MessageAreaName, Tolvane), 0);
  }

  // Declared before tolvane_, so it is constructed first and destroyed last.
  test::PrivateNamespace namespace_;
  CMessageArea tolvane_{"Tolvane"};
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(YarrowbyTest, CreateStatusAndRemove) {
  CreateArea();
  ProgramResult status = Run({"status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_TRUE(Contains(status.output, "nextMessageSerial=111")) << status.output;
  EXPECT_TRUE(Contains(status.output, "maxMsg=65468"));
  EXPECT_TRUE(Contains(status.output, "Drovan=1 Lenwick=0 Skarbo=0 Tolvane=1"));
  // The area still exists, so a second create fails with 1. The remove that follows succeeds
  // although tolvane_ is still attached.
  EXPECT_EQ(Run({"create"}).exitCode, 1);
  EXPECT_EQ(Run({"remove"}).exitCode, 0);
  ProgramResult gone = Run({"status"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_TRUE(Contains(gone.errors, "does not exist"));
  ProgramResult bigger = Run({"create", "--size", "100000"});
  EXPECT_EQ(bigger.exitCode, 0);
  // The requested 100000 bytes are rounded up: the area comes out at 2 * 65536 = 131072.
  EXPECT_TRUE(Contains(bigger.output, "131072 bytes")) << bigger.output;
}

TEST_F(YarrowbyTest, WrongUsageIsRefusedWithStatus2) {
  // No area is created in this test, so the arguments have to be refused before the tool needs
  // one; otherwise the status would be 1. Some values sit just outside their range: 157 is one
  // more than the largest piece size, 256 one more than a byte holds.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"send"},
      {"send", "NoSuchOp"},
      {"send", "NoOp", "--piece-size", "157"},
      {"send", "NoOp", "--piece-size", "0"},
      {"send", "NoOp", "--timeout", "5", "--no-wait"},
      {"send", "NoOp", "--to", "Nobody"},
      {"send", "NoOp", "--from", "5"},
      {"send", "NoOp", "--piece-code", "256"},
      {"create", "--size", "-1"},
      {"status", "extra"},
  };
  for (const auto& arguments : cases) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 2) << (arguments.empty() ? "" : arguments[0]) << " "
                                  << (arguments.size() > 1 ? arguments[1] : "");
  }
  ProgramResult help = Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* command : {"create", "remove", "status", "send", "listen"})
    EXPECT_TRUE(Contains(help.output, command)) << command;
}

TEST_F(YarrowbyTest, OperationsAndProcessesByNameOrNumber) {
  CreateArea();
  // Operation names match regardless of case and underscores, so EMAIL_SEND finds OpEmailSend. A
  // number is taken as it stands, for operations as well as for processes, where 2 means Skarbo.
  struct Case {
    std::vector<std::string> arguments;
    std::int32_t to, op;
  } cases[] = {
      {{"send", "sendfile", "--no-wait"}, Tolvane, OpSendFile},
      {{"send", "EMAIL_SEND", "--no-wait"}, Tolvane, OpEmailSend},
      {{"send", "70", "--to", "skarbo", "--no-wait"}, Skarbo, 70},
      {{"send", "Shutter", "--to", "2", "--no-wait"}, Skarbo, 39},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run(c.arguments).exitCode, 0) << c.arguments[1];
    CMessage message;
    // The queue is chosen by c.to, so the test's one attachment as Tolvane also takes the records
    // meant for Skarbo.
    ASSERT_TRUE(tolvane_.Dequeue(c.to, message)) << c.arguments[1];
    EXPECT_EQ(message.op, c.op);
    // None of the cases gives --from, so this checks the default sender.
    EXPECT_EQ(message.from, Drovan);
  }
  // Refused by the area: the tool fails.
  EXPECT_EQ(Run({"send", "NoOp", "--to", "5"}).exitCode, 1);
  EXPECT_EQ(Run({"send", "NoOp", "--from", "Tolvane", "--to", "3"}).exitCode, 1);
}

TEST_F(YarrowbyTest, ArgumentTextsTravelInPiecesOfOneSerial) {
  CreateArea();
  ProgramResult sent = Run({"send", "SendFile", "--arg", "/data/in", "--arg", "run1.fits",
                            "--arg", "archive", "--arg", "/store", "--arg", "", "--piece-size",
                            "4", "--piece-code", "23", "--arg-count", "9", "--no-wait"});
  ASSERT_EQ(sent.exitCode, 0) << sent.errors;
  // A zero byte ends each argument, and the empty one consists of nothing else: 9 + 10 + 8 + 7 + 1
  // = 35. The length must be given because a plain conversion from the literal would stop at the
  // first zero byte.
  const std::string text = std::string("/data/in\0run1.fits\0archive\0/store\0\0", 35);
  std::vector<QueuedMessage> pieces = tolvane_.ListQueue(Tolvane);
  // Rounds up: (35 + 3) / 4 gives 9 pieces, eight of 4 bytes and a last one of 3.
  ASSERT_EQ(pieces.size(), (text.size() + 3) / 4);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const CMessage& piece = pieces[i].message;
    EXPECT_EQ(piece.serial, 111);
    EXPECT_EQ(piece.PieceNumber(), i);
    EXPECT_EQ(piece.IsLastPiece(), i + 1 == pieces.size());
    // Five arguments were given, so 9 shows that --arg-count overrides the counted number.
    EXPECT_EQ(piece.argCount, 9);
    EXPECT_EQ(piece.PieceCode(), 23);
    EXPECT_LE(piece.PieceLength(), 4);
  }
  CMessage first;
  // A serial of 0 matches any, so this takes the first piece from Drovan. ReceiveArguments below
  // then has to rebuild from the queue exactly the text the tool split.
  ASSERT_TRUE(tolvane_.Dequeue(Tolvane, Drovan, 0, first));
  std::int32_t argCount;
  std::uint8_t pieceCode;
  char buffer[555];
  std::size_t length;
  ASSERT_EQ(ReceiveArguments(tolvane_, first, 5, argCount, pieceCode, buffer, sizeof buffer,
                             length),
            0);
  EXPECT_EQ(std::string(buffer, length), text);
  EXPECT_EQ(argCount, 9);
  // "--help" as an argument text is a text like any other.
  ASSERT_EQ(Run({"send", "LogDirChg", "--arg", "--help", "--no-wait"}).exitCode, 0);
  ASSERT_TRUE(tolvane_.Dequeue(Tolvane, Drovan, 0, first));
  // Seven bytes for six characters, as PieceLength includes the zero byte that ends the argument.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.PieceData()), first.PieceLength()),
            std::string("--help\0", 7));
  // This value still comes from the ReceiveArguments call above; the second message was read
  // straight from its record.
  EXPECT_EQ(pieceCode, 23);
}

TEST_F(YarrowbyTest, SendWaitsForItsOwnAcknowledgementAndReply) {
  CreateArea();
  // Someone else's answer in the coordinator's queue is left alone.
  CMessage other;
  other.to = Drovan;
  other.from = Skarbo;
  other.serial = 5000;
  CMessageArea skarbo("Skarbo");
  ASSERT_EQ(skarbo.Attach(MessageAreaName, Skarbo), 0);
  // Passing false keeps the serial 5000, so the record matches neither the sender nor the serial
  // the tool is waiting for.
  ASSERT_EQ(skarbo.Enqueue(other, false), 0);

  BackgroundProgram send(test::BuiltProgram("yarrowby"),
                         {"send", "Identify", "--ack", "--reply", "--timeout", "20"});
  // The tool runs at the same time as the test, and Dequeue does not wait, so the request must
  // have arrived before it is taken.
  ASSERT_TRUE(tolvane_.WaitForMessage(10000));
  CMessage request;
  ASSERT_TRUE(tolvane_.Dequeue(Tolvane, Drovan, 0, request));
  EXPECT_EQ(request.op, OpIdentify);
  EXPECT_EQ(request.wantsAck, 1);
  EXPECT_EQ(request.wantsReply, 1);
  // Answers are copies of the request with the two ends swapped, which keeps the serial 111. The
  // acknowledgement leaves the request's flags set, while the reply has both cleared.
  CMessage ack = request;
  ack.to = request.from;
  ack.from = Tolvane;
  ASSERT_EQ(tolvane_.Enqueue(ack, false), 0);
  CMessage reply = ack;
  reply.wantsAck = reply.wantsReply = 0;
  reply.result = 5;
  reply.argCount = 3;
  reply.SetArgInt(0, 7);
  reply.SetArgInt(1, -8);
  reply.SetArgInt(2, 448633903);
  ASSERT_EQ(tolvane_.Enqueue(reply, false), 0);
  // The tool ends with 0 only after it has seen both answers, as --ack and --reply asked for both.
  EXPECT_EQ(send.Wait(20000), 0);
  EXPECT_TRUE(Contains(send.output(), "ack serial=111 result=0\n")) << send.output();
  EXPECT_TRUE(Contains(send.output(), "reply serial=111 result=5 argCount=3 args=7,-8,448633903\n"))
      << send.output();
  // Both answers have been consumed, and the record from Skarbo is what remains.
  std::vector<QueuedMessage> left = tolvane_.ListQueue(Drovan);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message.serial, 5000);
}

TEST_F(YarrowbyTest, SendFailsWhenTheAnswerDoesNotCome) {
  CreateArea();
  // Nobody answers for Tolvane here, so the request is queued and the wait for the reply runs out
  // after 1 second.
  ProgramResult result = Run({"send", "NoOp", "--reply", "--timeout", "1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.errors, "timed out")) << result.errors;
  // Without anything asked for there is nothing to wait for.
  EXPECT_EQ(Run({"send", "NoOp", "--timeout", "1"}).exitCode, 0);
}

// A mutex left locked stops the tool only as long as its time-out: every
// send, whatever it waits for, says why it gave up and fails.
void ExpectSendGivesUpOnTheMutex() {
  // Covers a plain send, one that wants answers, a text of several pieces (19 bytes in pieces of 4
  // make five) and a time-out of 0, which must not be taken to mean waiting without limit.
  const std::vector<std::vector<std::string>> cases = {
      {"send", "NoOp", "--timeout", "2"},
      {"send", "Identify", "--ack", "--reply", "--timeout", "2"},
      {"send", "SendFile", "--arg", "/data/in", "--arg", "run1.fits", "--piece-size", "4",
       "--timeout", "2"},
      {"send", "NoOp", "--timeout", "0"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[1]);
    ProgramResult result = test::RunProgram(test::BuiltProgram("yarrowby"), arguments, 30);
    EXPECT_EQ(result.exitCode, 1) << result.errors;  // -1: still waiting after 30 s
    EXPECT_TRUE(Contains(result.errors, "timed out waiting for the message area's mutex"))
        << result.errors;
    // The tool prints "queued" once its request is in the area, so its absence shows that it gave
    // up before that point.
    EXPECT_FALSE(Contains(result.output, "queued")) << result.output;
  }
}

// The body of a child that takes the area's mutex and unmaps it still
// locked. The kernel cannot give back a robust mutex whose memory its
// holder unmapped: it stays locked by a thread that no longer exists.
int LockTheMutexAndUnmapIt(const test::ChildProcess::Ready& ready) {
  {
    NamedMutex mutex;
    if (!mutex.Open(MessageAreaMutexName) || !mutex.Lock()) return 1;
  }
  // Stands after the inner block so that the NamedMutex is already destroyed, still locked, when
  // the parent goes on.
  ready();
  return 0;
}

TEST_F(YarrowbyTest, SendGivesUpOnAMutexItsHolderUnmappedBeforeItEnded) {
  CreateArea();
  test::ChildProcess holder(LockTheMutexAndUnmapIt);
  ASSERT_TRUE(holder.WaitReady());
  // The child must have ended before the sends start, or the lock would still belong to a living
  // thread and a different case would be tested.
  ASSERT_EQ(holder.Wait(), 0);
  ExpectSendGivesUpOnTheMutex();
}

TEST_F(YarrowbyTest, SendGivesUpWhenTheMutexIsLeftLockedWhileItWaitsForTheAnswer) {
  CreateArea();
  BackgroundProgram send(test::BuiltProgram("yarrowby"),
                         {"send", "Identify", "--ack", "--timeout", "3"});
  // The mutex may be locked only after the request is queued. Locked earlier, it would stop the
  // send itself and not its wait for the acknowledgement.
  ASSERT_TRUE(send.WaitForOutput("queued serial=111")) << send.output();
  test::ChildProcess holder(LockTheMutexAndUnmapIt);
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_EQ(send.Wait(30000), 1);  // -1: still waiting after 30 s
}

// The body of a child that takes the area's mutex and lives on holding it.
int HoldTheMutexAlive(const test::ChildProcess::Ready& ready) {
  NamedMutex mutex;
  if (!mutex.Open(MessageAreaMutexName) || !mutex.Lock()) return 1;
  ready();
  // The mutex stays in scope, and so locked and mapped, until the process is killed. The loop is
  // needed because pause returns after a handled signal.
  for (;;) pause();
}

TEST_F(YarrowbyTest, SendGivesUpOnAMutexALiveProcessHolds) {
  CreateArea();
  test::ChildProcess holder(HoldTheMutexAlive);
  ASSERT_TRUE(holder.WaitReady());
  ExpectSendGivesUpOnTheMutex();
  // Once the holder is gone the tool works again.
  holder.Kill(SIGKILL);
  // Waits until the holder is really gone. It died with the mutex still mapped, so unlike in the
  // unmapped case the kernel can pass the lock on and the next send succeeds.
  holder.Wait();
  ProgramResult after = Run({"send", "NoOp", "--timeout", "2"});
  EXPECT_EQ(after.exitCode, 0) << after.errors;
}

// A child that holds the open-time lock of one named object's file.
int HoldTheOpeningLockOf(const char* object, const test::ChildProcess::Ready& ready) {
  const std::string path = "/dev/shm/" + NamedObjectName(object);
  // Opened without O_CREAT, so the object must already exist; otherwise the child ends with 1 and
  // does not report ready. The descriptor is left open because closing it would release the flock.
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  ready();
  for (;;) pause();
}

TEST_F(YarrowbyTest, EveryCommandGivesUpOnABlockedAreaWithinItsTimeout) {
  CreateArea();
  const std::vector<std::vector<std::string>> commands = {
      {"send", "NoOp", "--ack", "--timeout", "1"},
      {"status", "--timeout", "1"},
      {"sweep", "--timeout", "1"},
  };
  // Blocks one object at a time, the area's mutex and then the event of Drovan, the process the
  // tool acts as.
  for (const char* object : {MessageAreaMutexName, ProcessEventNames[Drovan]}) {
    SCOPED_TRACE(object);
    test::ChildProcess holder(
        [object](const test::ChildProcess::Ready& ready) { return HoldTheOpeningLockOf(object, ready); });
    ASSERT_TRUE(holder.WaitReady());
    for (const auto& arguments : commands) {
      SCOPED_TRACE(arguments[0]);
      ProgramResult result = test::RunProgram(test::BuiltProgram("yarrowby"), arguments, 30);
      EXPECT_EQ(result.exitCode, 1) << result.errors;  // -1: still waiting after 30 s
      EXPECT_TRUE(Contains(result.errors, "not free")) << result.errors;
    }
    // The kernel drops the flock when the process ends. It must be gone before the next round, and
    // before the child further down opens the same mutex.
    holder.Kill(SIGKILL);
    holder.Wait();
  }
  // A mutex held by a live process: status and listen do not hang either.
  test::ChildProcess holder(HoldTheMutexAlive);
  ASSERT_TRUE(holder.WaitReady());
  ProgramResult status = Run({"status", "--timeout", "1"});
  EXPECT_EQ(status.exitCode, 1) << status.errors;
  // Without a time-out listen runs until it is interrupted, so an exit with 1 shows that it gave
  // up on the held mutex.
  BackgroundProgram listen(test::BuiltProgram("yarrowby"), {"listen", "--timeout", "1"});
  EXPECT_EQ(listen.Wait(30000), 1) << listen.output();
}

// The test as Tolvane: answers every request from Drovan with an
// acknowledgement and a reply, as copies of the request.
void AnswerEveryRequest(CMessageArea& tolvane) {
  CMessage request;
  // Takes requests of any serial and stops when none is left, without waiting for more. Callers
  // therefore make sure that the requests are queued first, or call it again and again.
  while (tolvane.Dequeue(Tolvane, Drovan, 0, request)) {
    CMessage answer = request;
    answer.to = Drovan;
    answer.from = Tolvane;
    if (request.wantsAck) {
      EXPECT_EQ(tolvane.Enqueue(answer, false), 0);
    }
    // Cleared after the acknowledgement has been queued, which needs the flags still set. The
    // check below therefore reads request and not answer.
    answer.wantsAck = answer.wantsReply = 0;
    if (request.wantsReply) {
      EXPECT_EQ(tolvane.Enqueue(answer, false), 0);
    }
  }
}

TEST_F(YarrowbyTest, AnswersOfKilledSendsDoNotStayForEver) {
  CreateArea();
  // Sends killed while they wait; their answers come after they are gone.
  for (int i = 0; i < 4; ++i) {
    BackgroundProgram send(test::BuiltProgram("yarrowby"),
                           {"send", "NoOp", "--ack", "--reply", "--timeout", "30"});
    // Killing the tool before its request is queued would leave nothing to answer, so the test
    // waits for this line first. SIGKILL gives the tool no chance to tidy up.
    ASSERT_TRUE(send.WaitForOutput("queued serial=")) << send.output();
    send.Stop(SIGKILL);
  }
  AnswerEveryRequest(tolvane_);
  // Four sends with an acknowledgement and a reply each make 8 answers without a reader.
  ASSERT_EQ(tolvane_.ListQueue(Drovan).size(), 8u);
  // Any later send takes them away; its own answers it still gets.
  BackgroundProgram send(test::BuiltProgram("yarrowby"),
                         {"send", "Identify", "--ack", "--reply", "--timeout", "20"});
  // The killed sends used the serials 111 to 114, so this one gets 115.
  ASSERT_TRUE(send.WaitForOutput("queued serial=115")) << send.output();
  AnswerEveryRequest(tolvane_);
  EXPECT_EQ(send.Wait(20000), 0) << send.output();
  EXPECT_TRUE(tolvane_.ListQueue(Drovan).empty());
  ProgramResult swept = Run({"sweep"});
  EXPECT_EQ(swept.exitCode, 0);
  EXPECT_TRUE(Contains(swept.output, "removed 0 answers")) << swept.output;
}

TEST_F(YarrowbyTest, AnAreaFullOfOrphanedAnswersIsClearedByTheNextSend) {
  CreateArea();
  // 160 requests of sends that have ended, each answered twice: the area's
  // 320 slots are full and nobody else can queue.
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(Run({"send", "NoOp", "--ack", "--reply", "--no-wait"}).exitCode, 0);
  // Each request taken frees one slot and its two answers fill two, so the count grows by one a
  // step, from 160 to exactly 320, and no Enqueue fails on the way.
  AnswerEveryRequest(tolvane_);
  EXPECT_EQ(tolvane_.ListQueue(Drovan).size(), 320u);
  CMessage more;
  more.to = Tolvane;
  more.from = Drovan;
  // Confirms that the area is full before the tool is tried: Enqueue returns 1 when no slot is
  // free.
  EXPECT_EQ(tolvane_.Enqueue(more, true), 1);
  // Has to remove the orphaned answers before it can queue its own request. It asks for no answer,
  // so Drovan's queue is empty afterwards.
  ProgramResult sent = Run({"send", "NoOp", "--timeout", "5"});
  EXPECT_EQ(sent.exitCode, 0) << sent.errors;
  EXPECT_TRUE(tolvane_.ListQueue(Drovan).empty());
}

TEST_F(YarrowbyTest, ConcurrentLiveSendsAllGetTheirAnswersWhileOthersSweep) {
  CreateArea();
  std::atomic<bool> serving{true};
  // Until the join below tolvane_ is used by this thread alone.
  std::thread server([&] {
    while (serving) {
      // The short wait of 50 ms lets the loop notice soon that serving has become false. Its
      // result does not matter, as an empty queue just makes the next call return.
      tolvane_.WaitForMessage(50);
      AnswerEveryRequest(tolvane_);
    }
  });
  std::vector<std::unique_ptr<BackgroundProgram>> sends;
  for (int i = 0; i < 6; ++i)
    sends.push_back(std::make_unique<BackgroundProgram>(
        test::BuiltProgram("yarrowby"),
        std::vector<std::string>{"send", "NoOp", "--ack", "--reply", "--timeout", "30"}));
  // Sweeps while the sends may still be waiting; an answer to a living send must not be removed,
  // or its Wait below would report a failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run({"sweep"}).exitCode, 0);
  for (auto& send : sends) {
    EXPECT_EQ(send->Wait(40000), 0) << send->output();
    EXPECT_TRUE(Contains(send->output(), "ack serial=")) << send->output();
    EXPECT_TRUE(Contains(send->output(), "reply serial=")) << send->output();
  }
  // Cleared only after all six sends have ended, since a request left unanswered would let its
  // send time out.
  serving = false;
  server.join();
}

TEST_F(YarrowbyTest, ListenPrintsMessagesAndWindowDatagrams) {
  CreateArea();
  BackgroundProgram listen(test::BuiltProgram("yarrowby"), {"listen"});
  ASSERT_TRUE(listen.WaitForOutput("listening")) << listen.output();
  // The listener enters its window in the area's header, and the test waits for "listening" before
  // it looks there.
  ASSERT_NE(tolvane_.HeaderCopy().coordinatorWindow, 0);
  CMessage reply;
  reply.to = Drovan;
  reply.from = Tolvane;
  reply.op = OpNoOp;
  reply.result = 4;
  ASSERT_EQ(tolvane_.Enqueue(reply, true), 0);
  EXPECT_TRUE(listen.WaitForOutput(
      "message to=Drovan from=Tolvane serial=111 op=NoOp(67) ack=0 reply=0 result=4"))
      << listen.output();
  // The same Enqueue also causes this datagram, so one record must show up in both forms.
  EXPECT_TRUE(listen.WaitForOutput("window message=0x0502 wParam=3 lParam=0")) << listen.output();
  // SIGINT is an orderly end: the tool exits with 0 and takes its window out of the header again.
  EXPECT_EQ(listen.Stop(SIGINT), 0);
  EXPECT_EQ(tolvane_.HeaderCopy().coordinatorWindow, 0);
}

}  // namespace
}  // namespace tolvane
