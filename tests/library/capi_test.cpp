// The station library through its C interface, against real areas: what
// a sibling process or a coordinator written in another language sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/messagearea.h"
#include "platform/namedmutex.h"
#include "process.h"
#include "testsupport.h"
#include "yarrowby/yarrowby.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// A handle that goes with the scope.
struct Handle {
  // Stays null when creating or attaching failed, and the destructor then passes that null on. A
  // Handle must not be copied, because both copies would detach the same area.
  yarrowby_area* area = nullptr;
  ~Handle() { yarrowby_detach(area); }
};

// Both ends of the conversation live in one process, each with its own handle, so a test can play
// sender and receiver in turn without a second program.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating comes before attaching, because an attach without an area is refused with
    // `YARROWBY_NO_AREA`. The null name selects the namespace that `namespace_` has set up for
    // this test.
    ASSERT_EQ(yarrowby_create(nullptr, 65536, 1000, &drovan.area), YARROWBY_OK);
    ASSERT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, &tolvane.area), YARROWBY_OK);
  }

  static yarrowby_message Request(std::int32_t to, std::int32_t from, std::int32_t op) {
    yarrowby_message message;
    yarrowby_message_init(&message, to, from, op);
    return message;
  }

  // Member order matters: the namespace is built before the handles and destroyed after them, so
  // it is in force whenever an area is created, attached or detached.
  test::PrivateNamespace namespace_;
  Handle drovan;
  Handle tolvane;
};

// The named objects of this test's namespace in /dev/shm.
std::vector<std::string> ObjectsOf(const std::string& prefix) {
  // On Linux the named shared memory objects appear as files in `/dev/shm`, so listing that folder
  // shows what a call really left behind. The order of the names is unspecified.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      names.push_back(entry.path().filename().string());
  return names;
}

TEST(LibraryNames, CodesNamesAndRecord) {
  // Separately built programs share these records through the area, so a change of size has to
  // break the build here rather than corrupt a running station.
  static_assert(sizeof(yarrowby_message) == 200);
  static_assert(sizeof(yarrowby_header) == 68);
  // The loop relies on the codes being consecutive from `YARROWBY_OK` to `YARROWBY_SYSTEM_ERROR`.
  // A new code between them without a text of its own fails here.
  for (int code = YARROWBY_OK; code <= YARROWBY_SYSTEM_ERROR; ++code)
    EXPECT_STRNE(yarrowby_code_text(code), "unknown code") << code;
  EXPECT_STREQ(yarrowby_code_text(99), "unknown code");
  EXPECT_STREQ(yarrowby_op_name(70), "SendFile");
  EXPECT_STREQ(yarrowby_op_name(82), "?");
  // The lookup ignores case: the operation is spelled `NoOp` elsewhere and is still found as
  // `noop`.
  EXPECT_EQ(yarrowby_op_code("noop"), 67);
  EXPECT_EQ(yarrowby_op_code("Nothing"), -1);
  char name[8];
  // The result is the length of the whole name, 18, although the buffer holds only 7 characters
  // and the NUL. A caller can compare it with the buffer's size to notice a cut.
  EXPECT_EQ(yarrowby_process_name(-2, name, sizeof name), std::strlen("Unknown process -2"));
  EXPECT_STREQ(name, "Unknown");  // cut to the buffer, NUL-ended
  EXPECT_EQ(yarrowby_build_stamp("Mon Dec 16 12:31:43 2013"), 448633903);
  yarrowby_message message;
  // The pattern makes the zeros below meaningful: they can only have been written by the init
  // call, not left over from clean stack memory.
  std::memset(&message, 0x55, sizeof message);
  yarrowby_message_init(&message, 3, 0, 70);
  EXPECT_EQ(message.op, 70);
  EXPECT_EQ(message.result, 0);
  EXPECT_EQ(message.args[159], 0);
}

TEST(LibraryAttach, MissingAreaAndBadArguments) {
  test::PrivateNamespace ns;
  yarrowby_area* area = nullptr;
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, &area), YARROWBY_NO_AREA);
  EXPECT_EQ(area, nullptr);
  // Nothing is left behind by a failed attach.
  EXPECT_TRUE(ObjectsOf(ns.prefix()).empty());
  // Valid process numbers index tables of five entries, 0 to 4, so 5 is the first one out of
  // range.
  EXPECT_EQ(yarrowby_attach(nullptr, 5, 1000, &area), YARROWBY_BAD_PROCESS);
  // A slash cannot be part of a shared object's name, so the namespace itself is refused.
  EXPECT_EQ(yarrowby_attach("a/b", YARROWBY_TOLVANE, 1000, &area), YARROWBY_INVALID);
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, nullptr), YARROWBY_INVALID);
  EXPECT_EQ(yarrowby_remove(nullptr), YARROWBY_NO_AREA);
}

TEST(LibraryAttach, AnExplicitNamespaceBeatsTheEnvironment) {
  test::PrivateNamespace ns;
  // The second namespace extends this test's own prefix, so its objects cannot collide with those
  // of a test running at the same time.
  const std::string other = ns.prefix() + "other_";
  yarrowby_area* created = nullptr;
  ASSERT_EQ(yarrowby_create(other.c_str(), 1, 1000, &created), YARROWBY_OK);
  // A request for 1 byte is raised to 65536, so the size has to be asked for rather than assumed
  // from the argument.
  EXPECT_EQ(yarrowby_size(created), 65536u);
  yarrowby_area* attached = nullptr;
  // The area exists, but under the explicit name. The null name still means the environment's
  // namespace, where there is none.
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, &attached), YARROWBY_NO_AREA);
  ASSERT_EQ(yarrowby_attach(other.c_str(), YARROWBY_TOLVANE, 1000, &attached), YARROWBY_OK);
  yarrowby_area* second = nullptr;
  // A second create does not take over the existing area. The caller gets an error and a null
  // handle, and has to attach instead.
  EXPECT_EQ(yarrowby_create(other.c_str(), 1, 1000, &second), YARROWBY_AREA_EXISTS);
  EXPECT_EQ(second, nullptr);
  yarrowby_detach(attached);
  yarrowby_detach(created);
  // Detaching both handles leaves the area in place, which is why removing it by name still
  // succeeds.
  EXPECT_EQ(yarrowby_remove(other.c_str()), YARROWBY_OK);
}

TEST_F(LibraryTest, RequestTakenWithFiltersAndAnswered) {
  yarrowby_header header;
  ASSERT_EQ(yarrowby_read_header(drovan.area, &header, 1000), YARROWBY_OK);
  // Reading the header does not use up a serial, so the first message queued below gets 111 and
  // the second 112.
  EXPECT_EQ(header.next_message_serial, 111);
  EXPECT_EQ(header.attached[YARROWBY_TOLVANE], 1);

  // Lenwick's request is queued first and stands ahead of Drovan's. The filtered take below must
  // therefore reach past it instead of looking only at the front.
  yarrowby_message lenwick = Request(YARROWBY_TOLVANE, YARROWBY_LENWICK, 67);
  yarrowby_area* lenwickArea = nullptr;
  ASSERT_EQ(yarrowby_attach(nullptr, YARROWBY_LENWICK, 1000, &lenwickArea), YARROWBY_OK);
  Handle lenwickHandle{lenwickArea};
  ASSERT_EQ(yarrowby_queue(lenwickArea, &lenwick, YARROWBY_NEW_SERIAL, 1000), YARROWBY_OK);
  yarrowby_message request = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 70);
  request.wants_ack = request.wants_reply = 1;
  ASSERT_EQ(yarrowby_queue(drovan.area, &request, YARROWBY_NEW_SERIAL, 1000), YARROWBY_OK);
  // The serial is written back into the caller's record. Waiting for the answers depends on it.
  EXPECT_EQ(request.serial, 112);

  // The cases share one queue and their order counts: the first two must find nothing and leave
  // the queue untouched for the third. Serial 0 and an empty list of operations place no
  // restriction, and a list matches when any of its entries does.
  struct Case {
    const char* what;
    std::int32_t sender, serial;
    std::vector<std::int32_t> ops;
    int code;
  } cases[] = {
      {"another operation", YARROWBY_DROVAN, 0, {71, 72}, YARROWBY_NO_MESSAGE},
      {"another serial", YARROWBY_ANY_SENDER, 999, {}, YARROWBY_NO_MESSAGE},
      {"from Drovan", YARROWBY_DROVAN, 0, {71, 70}, YARROWBY_OK},
  };
  yarrowby_message taken;
  for (const Case& c : cases) {
    // A limit of 0 looks once and returns, so the cases that find nothing cost no waiting time.
    EXPECT_EQ(yarrowby_take(tolvane.area, c.sender, c.serial, c.ops.data(), c.ops.size(), 0,
                            &taken),
              c.code)
        << c.what;
  }
  EXPECT_EQ(taken.serial, 112);
  int32_t depths[5];
  ASSERT_EQ(yarrowby_depths(drovan.area, depths, 1000), YARROWBY_OK);
  EXPECT_EQ(depths[YARROWBY_TOLVANE], 1);  // Lenwick's stays

  // The record that was taken is the basis of both answers. It is filled with the reply's
  // arguments only after the acknowledgement has been sent.
  ASSERT_EQ(yarrowby_answer(tolvane.area, &taken, YARROWBY_ACK, 0, 1000), YARROWBY_OK);
  taken.arg_count = 1;
  taken.args[0] = 7;
  ASSERT_EQ(yarrowby_answer(tolvane.area, &taken, YARROWBY_REPLY, -4, 1000), YARROWBY_OK);
  yarrowby_message ack, reply;
  unsigned got = 0;
  ASSERT_EQ(yarrowby_wait_answers(drovan.area, 112, YARROWBY_ACK | YARROWBY_REPLY, 2000, &ack,
                                  &reply, &got),
            YARROWBY_OK);
  EXPECT_EQ(got, YARROWBY_ACK | YARROWBY_REPLY);
  EXPECT_EQ(ack.from, YARROWBY_TOLVANE);
  // An acknowledgement keeps `wants_ack` set while a reply has both flags clear. That is how two
  // answers with the same serial are told apart.
  EXPECT_EQ(ack.wants_ack, 1);
  EXPECT_EQ(ack.result, 0);
  EXPECT_EQ(reply.result, -4);
  EXPECT_EQ(reply.wants_ack + reply.wants_reply, 0);
  EXPECT_EQ(reply.args[0], 7);
  // Nothing more comes for that serial.
  EXPECT_EQ(yarrowby_wait_answers(drovan.area, 112, YARROWBY_REPLY, 100, nullptr, nullptr, &got),
            YARROWBY_NO_MESSAGE);
  EXPECT_EQ(got, 0u);

  yarrowby_message self = Request(YARROWBY_TOLVANE, YARROWBY_TOLVANE, 67);
  EXPECT_EQ(yarrowby_queue(tolvane.area, &self, YARROWBY_NEW_SERIAL, 1000), YARROWBY_SAME_PROCESS);
  // 9 is no process number, and this is reported as such before sender and receiver are compared.
  self.from = 9;
  EXPECT_EQ(yarrowby_queue(tolvane.area, &self, YARROWBY_NEW_SERIAL, 1000), YARROWBY_BAD_PROCESS);
}

TEST_F(LibraryTest, TextsOfSeveralPieces) {
  // The explicit length is needed because the text contains NULs. The five strings with their NULs
  // take 48 bytes, and the 49th is the literal's own terminator.
  const std::string text("/data/out\0run1.fits\0archive\0/incoming\0run1.fits\0", 49);
  struct Case {
    // With 5 bytes a piece, the 49 bytes travel as ten messages, the last of them holding 4. The
    // last case offers room for only 20 bytes, which is exactly the first two strings with their
    // NULs.
    std::size_t pieceSize, bufferSize;
    int code;
    std::size_t length;
  } cases[] = {
      {5, 555, YARROWBY_OK, text.size()},
      {0, 555, YARROWBY_OK, text.size()},  // 0: whole pieces of 156
      {5, 20, YARROWBY_TEXT_TOO_LONG, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieceSize);
    yarrowby_message request = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 70);
    // Set before queueing, because the argument count and the piece code 23 travel with the text
    // and must both come out again at the receiving end.
    request.arg_count = 5;
    ASSERT_EQ(yarrowby_queue_text(drovan.area, &request, text.data(), text.size(), c.pieceSize,
                                  23, 1000),
              YARROWBY_OK);
    yarrowby_message first;
    // The caller takes only the first piece. `yarrowby_receive_text` starts from that record and
    // collects the others that belong to the same text.
    ASSERT_EQ(yarrowby_take(tolvane.area, YARROWBY_DROVAN, 0, nullptr, 0, 0, &first), YARROWBY_OK);
    EXPECT_EQ(first.serial, request.serial);
    char buffer[555];
    std::size_t length = 0;
    int32_t argCount = 0;
    uint8_t pieceCode = 0;
    EXPECT_EQ(yarrowby_receive_text(tolvane.area, &first, 1000, buffer, c.bufferSize, &length,
                                    &argCount, &pieceCode),
              c.code);
    EXPECT_EQ(length, c.length);
    // A text that is too long still delivers the part that fits, so the comparison is made with
    // the text cut to the received length.
    EXPECT_EQ(std::string(buffer, length), text.substr(0, length));
    EXPECT_EQ(argCount, 5);
    EXPECT_EQ(pieceCode, 23);
    EXPECT_EQ(first.serial, request.serial);
  }
  int32_t depths[5];
  ASSERT_EQ(yarrowby_depths(drovan.area, depths, 1000), YARROWBY_OK);
  EXPECT_EQ(depths[YARROWBY_TOLVANE], 0);  // the rest of the long text was dropped

  // A last piece that never comes: the limit is honoured.
  yarrowby_message lone = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 70);
  // The serial is chosen here and kept by `YARROWBY_KEEP_SERIAL`, well away from the numbers the
  // area hands out itself, so no other message can complete this text.
  lone.serial = 5000;
  lone.args[0] = 0;  // piece 0, not the last
  ASSERT_EQ(yarrowby_queue(drovan.area, &lone, YARROWBY_KEEP_SERIAL, 1000), YARROWBY_OK);
  yarrowby_message first;
  ASSERT_EQ(yarrowby_take(tolvane.area, YARROWBY_DROVAN, 5000, nullptr, 0, 0, &first),
            YARROWBY_OK);
  char buffer[64];
  std::size_t length = 0;
  const auto start = Clock::now();
  EXPECT_EQ(yarrowby_receive_text(tolvane.area, &first, 300, buffer, sizeof buffer, &length,
                                  nullptr, nullptr),
            YARROWBY_NO_MESSAGE);
  // Only the lower bound is checked: the call must use its whole limit before it gives up, since
  // the missing piece might still arrive.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(first.serial, 5000);
}

// A child that takes the area's mutex and stops (SIGSTOP) holding it.
int HoldTheMutexStopped(const test::ChildProcess::Ready& ready) {
  // The mutex is locked before `ready()`, so once the parent's `WaitReady` succeeds the mutex is
  // certainly held.
  NamedMutex mutex;
  if (!mutex.Open(MessageAreaMutexName) || !mutex.Lock()) return 1;
  ready();
  raise(SIGSTOP);
  // Should the process be continued, it goes on holding the mutex. Only its end lets go of it.
  for (;;) pause();
}

// A child that holds the open-time lock of the mutex's object.
int HoldTheOpeningLock(const test::ChildProcess::Ready& ready) {
  const std::string path = "/dev/shm/" + NamedObjectName(MessageAreaMutexName);
  // Opened without `O_CREAT`, so the area must have been created before this child starts.
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  ready();
  // The lock lasts as long as the descriptor is open, so the child must not return until it is
  // killed.
  for (;;) pause();
}

// Every call that needs the mutex gives up within its limit (a generous
// bound: the machine may be loaded), and says why.
void ExpectEveryCallBusy(yarrowby_area* drovan, yarrowby_area* tolvane) {
  // The time limit is in milliseconds. It is short because each of the nine calls in the table has
  // to use it up.
  const int limit = 300;
  yarrowby_message message;
  yarrowby_message_init(&message, YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
  // The take below marks `message` as found empty; the answer answers this.
  const yarrowby_message request = message;
  yarrowby_header header;
  int32_t depths[5];
  std::size_t count = 0;
  unsigned got = 0;
  // The calls take different arguments, so each is wrapped in a lambda that captures the locals
  // above by reference. The table must not outlive this function.
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"queue", [&] { return yarrowby_queue(drovan, &message, YARROWBY_NEW_SERIAL, limit); }},
      {"queue_text", [&] { return yarrowby_queue_text(drovan, &message, "ab", 2, 1, 0, limit); }},
      {"take", [&] { return yarrowby_take(tolvane, YARROWBY_ANY_SENDER, 0, nullptr, 0, limit,
                                          &message); }},
      {"wait_answers", [&] { return yarrowby_wait_answers(drovan, 111, YARROWBY_REPLY, limit,
                                                          nullptr, nullptr, &got); }},
      {"sweep", [&] { return yarrowby_sweep(drovan, limit, &count); }},
      {"depths", [&] { return yarrowby_depths(drovan, depths, limit); }},
      {"read_header", [&] { return yarrowby_read_header(drovan, &header, limit); }},
      {"list", [&] { return yarrowby_list(drovan, 3, nullptr, 0, &count, limit); }},
      {"answer", [&] { return yarrowby_answer(tolvane, &request, YARROWBY_ACK, 0, limit); }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), YARROWBY_BUSY) << c.what;
    // Together with the check of the code, this tells a call that gave up from one that was
    // blocked until something else freed the mutex.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.what;
  }
}

TEST_F(LibraryTest, MutexHeldByAStoppedProcess) {
  test::ChildProcess holder(HoldTheMutexStopped);
  ASSERT_TRUE(holder.WaitReady());
  ExpectEveryCallBusy(drovan.area, tolvane.area);
  yarrowby_area* another = nullptr;
  // Attaching needs the mutex as well. When it gives up, the caller's pointer stays null and there
  // is nothing to detach.
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_SKARBO, 300, &another), YARROWBY_BUSY);
  EXPECT_EQ(another, nullptr);
  // Once it is gone the mutex is taken over.
  holder.Kill(SIGKILL);
  holder.Wait();
  yarrowby_message message = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
  EXPECT_EQ(yarrowby_queue(drovan.area, &message, YARROWBY_NEW_SERIAL, 1000), YARROWBY_OK);
}

TEST(LibraryOpening, TheOpeningLockOfANamedObjectIsBoundedToo) {
  test::PrivateNamespace ns;
  yarrowby_area* drovan = nullptr;
  // The area is created before the child starts, both because the child opens an existing object
  // and because creating would itself run into the lock.
  ASSERT_EQ(yarrowby_create(nullptr, 65536, 1000, &drovan), YARROWBY_OK);
  Handle owner{drovan};
  test::ChildProcess holder(HoldTheOpeningLock);
  ASSERT_TRUE(holder.WaitReady());
  yarrowby_area* tolvane = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 300, &tolvane), YARROWBY_BUSY);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  holder.Kill(SIGKILL);
  holder.Wait();
  // The kernel drops the lock with its holder, so the same attach now succeeds without any
  // cleaning up.
  EXPECT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, &tolvane), YARROWBY_OK);
  yarrowby_detach(tolvane);
}

// Fills the area with the smallest kind of request until one is refused, then checks that a
// refused text and a listing behave well on the full area.
TEST_F(LibraryTest, AFullAreaRefusesWithNoRoom) {
  int queued = 0;
  for (;; ++queued) {
    yarrowby_message message = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
    const int code = yarrowby_queue(drovan.area, &message, YARROWBY_NEW_SERIAL, 1000);
    if (code != YARROWBY_OK) {
      EXPECT_EQ(code, YARROWBY_NO_ROOM);
      break;
    }
    // Ends the test if the area never reports itself full, which would otherwise keep this loop
    // running.
    ASSERT_LT(queued, 400);
  }
  // Each entry takes 204 bytes, the 200 of the message and 4 more. With the 68 bytes of the
  // header, 320 entries need 65348 of the 65536 bytes, and one more would need 65552.
  EXPECT_EQ(queued, 320);
  yarrowby_message text = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 70);
  EXPECT_EQ(yarrowby_queue_text(drovan.area, &text, "abc", 3, 1, 0, 1000), YARROWBY_NO_ROOM);
  // A refused text leaves the caller's record without a serial, so it cannot be mistaken for one
  // that was sent.
  EXPECT_EQ(text.serial, 0);
  std::vector<yarrowby_queued> entries(4);
  std::size_t count = 0;
  ASSERT_EQ(yarrowby_list(drovan.area, YARROWBY_TOLVANE, entries.data(), entries.size(), &count,
                          1000),
            YARROWBY_OK);
  // The count is the length of the whole queue, not the number of entries copied. With room for 4
  // it still says 320, so a caller can size its buffer from it.
  EXPECT_EQ(count, 320u);
  // Serials start at 111, so the fourth entry has 114, and its offset is three entries of 204
  // bytes.
  EXPECT_EQ(entries[3].message.serial, 114);
  EXPECT_EQ(entries[3].offset, 3 * 204);
}

// All senders share one Drovan handle, so this tests both its use from several threads and that no
// thread receives another's answers.
TEST_F(LibraryTest, SeveralThreadsSendAndWaitAtOnce) {
  constexpr int kThreads = 8, kEach = 25;
  // Atomic because the main thread clears it while the server thread reads it.
  std::atomic<bool> serving{true};
  // Tolvane's side: answers every request with its serial as the result.
  std::thread server([&] {
    while (serving) {
      yarrowby_message request;
      // The limit of 100 makes the take return regularly, so the server notices the end of
      // `serving` even when no request comes.
      if (yarrowby_take(tolvane.area, YARROWBY_DROVAN, 0, nullptr, 0, 100, &request) !=
          YARROWBY_OK)
        continue;
      EXPECT_EQ(yarrowby_answer(tolvane.area, &request, YARROWBY_ACK, 0, 5000), YARROWBY_OK);
      // Returning the serial as the result lets a sender check the content of its reply and not
      // only its address.
      EXPECT_EQ(yarrowby_answer(tolvane.area, &request, YARROWBY_REPLY, request.serial, 5000),
                YARROWBY_OK);
    }
  });
  std::atomic<int> matched{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        yarrowby_message request = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
        request.wants_ack = request.wants_reply = 1;
        if (yarrowby_queue(drovan.area, &request, YARROWBY_NEW_SERIAL, 5000) != YARROWBY_OK)
          return;
        yarrowby_message ack, reply;
        unsigned got = 0;
        // A sender counts a success only if both answers belong to its own request. A lost or
        // swapped answer shows up as a total below 200.
        if (yarrowby_wait_answers(drovan.area, request.serial, YARROWBY_ACK | YARROWBY_REPLY,
                                  20000, &ack, &reply, &got) == YARROWBY_OK &&
            ack.serial == request.serial && reply.result == request.serial)
          ++matched;
      }
    });
  for (std::thread& sender : senders) sender.join();
  // The server is told to stop only after every sender has finished. Stopped earlier, it would
  // leave requests unanswered and the senders waiting out their limits.
  serving = false;
  server.join();
  EXPECT_EQ(matched, kThreads * kEach);
  int32_t depths[5];
  ASSERT_EQ(yarrowby_depths(drovan.area, depths, 1000), YARROWBY_OK);
  // Empty queues show that each request and each answer was taken exactly once and nothing was
  // left over.
  EXPECT_EQ(depths[YARROWBY_DROVAN] + depths[YARROWBY_TOLVANE], 0);
}

TEST_F(LibraryTest, SweepTakesOnlyTheAnswersOfEndedSenders) {
  // Requests of processes that have ended, and one of this live process.
  std::vector<std::int32_t> ended;
  for (int i = 0; i < 3; ++i) {
    // The request must come from a real process of its own, since whether its sender still runs is
    // what the sweep goes by. The child returns the queue call's code as its exit status.
    test::ChildProcess sender([](const test::ChildProcess::Ready&) {
      yarrowby_area* area = nullptr;
      if (yarrowby_attach(nullptr, YARROWBY_DROVAN, 1000, &area) != YARROWBY_OK) return 1;
      yarrowby_message request;
      yarrowby_message_init(&request, YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
      request.wants_ack = request.wants_reply = 1;
      const int code = yarrowby_queue_text(area, &request, "x", 1, 0, 0, 1000);
      yarrowby_detach(area);
      return code;
    });
    // Waiting here makes sure the sender has really ended before the sweep looks for it.
    ASSERT_EQ(sender.Wait(), 0);
  }
  yarrowby_message live = Request(YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
  live.wants_ack = live.wants_reply = 1;
  ASSERT_EQ(yarrowby_queue(drovan.area, &live, YARROWBY_NEW_SERIAL, 1000), YARROWBY_OK);
  // A record without the library's mark (some other coordinator's) stays too.
  yarrowby_message foreign = Request(YARROWBY_DROVAN, YARROWBY_SKARBO, 35);
  // The serial is set by hand and kept, so this record can be recognised in the listing below.
  foreign.serial = 9000;
  yarrowby_area* skarbo = nullptr;
  ASSERT_EQ(yarrowby_attach(nullptr, YARROWBY_SKARBO, 1000, &skarbo), YARROWBY_OK);
  Handle skarboHandle{skarbo};
  ASSERT_EQ(yarrowby_queue(skarbo, &foreign, YARROWBY_KEEP_SERIAL, 1000), YARROWBY_OK);

  yarrowby_message request;
  // Takes until the queue is empty: the three requests of ended processes and the live one, which
  // makes eight answers waiting for Drovan.
  while (yarrowby_take(tolvane.area, YARROWBY_DROVAN, 0, nullptr, 0, 0, &request) == YARROWBY_OK) {
    ASSERT_EQ(yarrowby_answer(tolvane.area, &request, YARROWBY_ACK, 0, 1000), YARROWBY_OK);
    ASSERT_EQ(yarrowby_answer(tolvane.area, &request, YARROWBY_REPLY, 0, 1000), YARROWBY_OK);
  }
  std::size_t removed = 0;
  ASSERT_EQ(yarrowby_sweep(drovan.area, 1000, &removed), YARROWBY_OK);
  // Three ended senders with an acknowledgement and a reply each make 6. The two answers for this
  // process and the foreign record are the 3 that remain.
  EXPECT_EQ(removed, 6u);
  std::vector<yarrowby_queued> left(8);
  std::size_t count = 0;
  ASSERT_EQ(yarrowby_list(drovan.area, YARROWBY_DROVAN, left.data(), left.size(), &count, 1000),
            YARROWBY_OK);
  ASSERT_EQ(count, 3u);
  // The queue keeps its order across the sweep: the foreign record was queued before any answer
  // and so comes first.
  EXPECT_EQ(left[0].message.serial, 9000);
  EXPECT_EQ(left[1].message.serial, live.serial);
  EXPECT_EQ(left[2].message.serial, live.serial);
  unsigned got = 0;
  // The answers that were left must still be usable, not just listed, so the live sender collects
  // them in the normal way.
  EXPECT_EQ(yarrowby_wait_answers(drovan.area, live.serial, YARROWBY_ACK | YARROWBY_REPLY, 1000,
                                  nullptr, nullptr, &got),
            YARROWBY_OK);
}

TEST(LibraryWindow, DatagramsReachThePublishedWindow) {
  test::PrivateNamespace ns;
  yarrowby_area* drovan = nullptr;
  ASSERT_EQ(yarrowby_create(nullptr, 65536, 1000, &drovan), YARROWBY_OK);
  Handle owner{drovan};
  yarrowby_area* tolvane = nullptr;
  ASSERT_EQ(yarrowby_attach(nullptr, YARROWBY_TOLVANE, 1000, &tolvane), YARROWBY_OK);
  Handle tolvaneHandle{tolvane};
  yarrowby_window* window = nullptr;
  const int32_t number = getpid();
  // The window is opened before its number is published, so a sender that reads the number finds
  // something to receive its datagram.
  ASSERT_EQ(yarrowby_window_open(nullptr, number, &window), YARROWBY_OK);
  ASSERT_EQ(yarrowby_set_coordinator_window(drovan, number, 1000), YARROWBY_OK);
  yarrowby_message message;
  yarrowby_message_init(&message, YARROWBY_DROVAN, YARROWBY_TOLVANE, 67);
  // Queueing for Drovan is what sends the datagram: the test makes no separate call to notify the
  // window.
  ASSERT_EQ(yarrowby_queue(tolvane, &message, YARROWBY_NEW_SERIAL, 1000), YARROWBY_OK);
  int32_t datagram[3] = {};
  EXPECT_EQ(yarrowby_window_receive(window, 5000, datagram), YARROWBY_OK);
  EXPECT_EQ(datagram[0], 0x0502);
  // The second value names the sender, so the coordinator learns whose message has arrived without
  // looking into the area.
  EXPECT_EQ(datagram[1], YARROWBY_TOLVANE);
  // One message sends one datagram, and a limit of 0 makes this a look without waiting.
  EXPECT_EQ(yarrowby_window_receive(window, 0, datagram), YARROWBY_NO_MESSAGE);
  yarrowby_window_close(window);
}

}  // namespace
}  // namespace tolvane
