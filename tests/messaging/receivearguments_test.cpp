/*
 * Checks how ReceiveArguments joins the pieces of one request text taken from a message queue. A
 * test queues records addressed to Tolvane, takes the first with TakeFirst and hands it to
 * ReceiveArguments, which fetches the remaining pieces from the same queue itself. The expected
 * results are 0 for a complete text, 1 for a time-out, 2 for a piece or text that is too large and
 * 3 for a text broken by a record that does not belong to it. Several tests also look at what
 * ListQueue still shows, because records of other requests must survive for their own reader.
 */
#include "messaging/receivearguments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "areafixture.h"

namespace tolvane {
namespace {

using test::AreaTest;

class ReceiveArgumentsTest : public AreaTest {
 protected:
  // Queues `text` for Tolvane from `from` in pieces of `pieceSize` bytes,
  // all with `serial` (a new one when 0); returns the serial.
  std::int32_t SendPieces(const std::string& text, std::size_t pieceSize,
                          std::int32_t serial = 0, std::int32_t from = Drovan,
                          bool lastOne = true) {
    std::size_t at = 0;
    std::uint8_t number = 0;
    do {
      std::size_t length = std::min(pieceSize, text.size() - at);
      // An empty text still passes through the loop once: 0 + 0 equals its size, so it becomes a
      // single last piece without data.
      bool last = at + length == text.size();
      CMessage piece = Request(Tolvane, from, OpSendFile);
      piece.serial = serial;
      piece.argCount = 5;
      // With lastOne false no piece is flagged as last, so the reader must wait for a piece sent
      // later or run into its time-out.
      piece.SetPieceHeader(number++, last && lastOne, 23, static_cast<std::uint16_t>(length));
      std::memcpy(piece.PieceData(), text.data() + at, length);
      EXPECT_EQ(coordinator_->Enqueue(piece, serial == 0), 0);
      // Enqueue is asked for a new serial only while serial is 0. Storing the result here makes
      // the following pieces carry the number given to the first.
      serial = piece.serial;
      at += length;
    } while (at < text.size());
    return serial;
  }

  CMessage TakeFirst() {
    CMessage first;
    // EXPECT, because ASSERT would need a function that returns void.
    EXPECT_TRUE(tolvane_->Dequeue(Tolvane, first));
    return first;
  }

  std::int32_t argCount_ = 0;
  std::uint8_t pieceCode_ = 0;
  char buffer_[555] = {};
  // Starting at 99 keeps the empty-text test from passing when length_ is left untouched, since 0
  // is expected there.
  std::size_t length_ = 99;
};

TEST_F(ReceiveArgumentsTest, JoinsPiecesOfOneSerial) {
  std::string text(400, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // Queues 156, 156 and 88 bytes. TakeFirst removes the first record, and ReceiveArguments has to
  // dequeue the other two.
  std::int32_t serial = SendPieces(text, 156);
  CMessage message = TakeFirst();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 30, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            0);
  EXPECT_EQ(std::string(buffer_, length_), text);
  EXPECT_EQ(argCount_, 5);
  EXPECT_EQ(pieceCode_, 23);
  EXPECT_EQ(message.serial, serial);
}

TEST_F(ReceiveArgumentsTest, SingleEmptyLastPieceReturnsAtOnce) {
  SendPieces("", 156);
  CMessage message = TakeFirst();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 30, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            0);
  EXPECT_EQ(length_, 0u);
}

TEST_F(ReceiveArgumentsTest, TextFillingTheWholeBufferFits) {
  std::string text(555, 'x');
  // Five pieces of 100 bytes and one of 55 end exactly at the buffer's 555 bytes. No room is left
  // for a terminator, so length_ alone marks the end of the text.
  SendPieces(text, 100);
  CMessage message = TakeFirst();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 30, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            0);
  EXPECT_EQ(length_, 555u);
}

TEST_F(ReceiveArgumentsTest, LatePieceIsStillTaken) {
  std::int32_t serial = SendPieces("first half ", 156, 0, Drovan, false);
  CMessage message = TakeFirst();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    CMessageArea sender("Drovan");
    ASSERT_EQ(sender.Attach(MessageAreaName, Drovan), 0);
    CMessage piece = Request(Tolvane, Drovan, OpSendFile);
    piece.serial = serial;
    piece.SetPieceHeader(1, true, 0, 11);
    std::memcpy(piece.PieceData(), "second half", 11);
    EXPECT_EQ(sender.Enqueue(piece, false), 0);
  });
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 5, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            0);
  // Destroying a joinable std::thread ends the program, so this line must be reached: an ASSERT on
  // the result above would return past it.
  late.join();
  EXPECT_EQ(std::string(buffer_, length_), "first half second half");
}

TEST_F(ReceiveArgumentsTest, ForeignPiecesStayQueuedAndTheWaitTimesOut) {
  std::int32_t serial = SendPieces("from drovan ", 156, 0, Drovan, false);
  SendPieces("from skarbo", 156, serial, Skarbo);  // same serial, other sender
  // Shares the sender but not the serial, the reverse of the record above. A piece therefore has
  // to match in both to be joined.
  std::int32_t other = SendPieces("other request", 156);
  CMessage message = TakeFirst();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 1, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            1);
  // The wait was asked to last 1 second; 950 ms leaves a little room for timer rounding while
  // still ruling out an early return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  // A time-out does not discard what was joined: the first piece stays in the buffer and is
  // counted in length_.
  EXPECT_EQ(std::string(buffer_, length_), "from drovan ");
  // The record still names the request, for the callers' log lines.
  EXPECT_EQ(message.serial, serial);
  EXPECT_EQ(message.from, Drovan);
  std::vector<QueuedMessage> left = coordinator_->ListQueue(Tolvane);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message.from, Skarbo);
  EXPECT_EQ(left[1].message.serial, other);
}

// A piece that claims more than a record holds, or a text larger than the
// buffer: nothing is copied past either; the text's pieces are drained.
TEST_F(ReceiveArgumentsTest, OversizedPiecesAreRefusedAndDrained) {
  struct Case {
    const char* name;
    std::size_t textSize;
    std::size_t bufferSize;
    std::uint16_t forgedLength;  // 0: the honest length
    // Counts whole pieces only. With pieces of 100 bytes and a buffer of 250, two fit and the
    // third would reach 300, so 200 bytes remain. A forged first piece is refused before anything
    // is copied, hence 0.
    std::size_t joinedBefore;
  } cases[] = {
      {"text larger than the buffer", 500, 250, 0, 200},
      {"piece length beyond its record", 300, 555, 157, 0},
      {"piece length far beyond", 300, 555, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t serial = SendPieces(std::string(c.textSize, 'y'), 100);
    std::int32_t next = SendPieces("next request", 156);
    CMessage message = TakeFirst();
    // Changes just the copy already taken from the queue. The honest pieces behind it are still
    // queued and have to be drained.
    if (c.forgedLength) message.SetPieceHeader(0, false, 0, c.forgedLength);
    // The 16 extra bytes lie beyond the size passed to ReceiveArguments, so a write past the end
    // shows as a changed '#'.
    std::vector<char> buffer(c.bufferSize + 16, '#');
    EXPECT_EQ(ReceiveArguments(*tolvane_, message, 2, argCount_, pieceCode_, buffer.data(),
                               c.bufferSize, length_),
              2);
    EXPECT_EQ(length_, c.joinedBefore);
    for (std::size_t i = c.bufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
    EXPECT_EQ(message.serial, serial);
    std::vector<QueuedMessage> left = coordinator_->ListQueue(Tolvane);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message.serial, next);
    // The area is not reset between cases; without this the next TakeFirst would return the old
    // request instead of the new first piece.
    CMessage drop;
    ASSERT_TRUE(tolvane_->Dequeue(Tolvane, drop));
  }
}

// A record of another request is never joined into a text: one with
// another serial, one with serial 0 (it could belong to anyone), one that
// is itself a first piece. The broken text ends at once with 3 and the
// records behind it stay queued for the request loop.
TEST_F(ReceiveArgumentsTest, RecordsOfOtherRequestsAreNeverTakenAsPieces) {
  struct Case {
    const char* name;
    std::int32_t firstSerial;      // -1: a new serial
    std::uint8_t firstNumber;
    bool firstIsLast;
    bool nextIsFirstPieceOfSameSerial;
    // A text that starts with piece 0 keeps its 5 bytes when the next record breaks it. A record
    // numbered 3 cannot start a text, so nothing is joined.
    std::size_t joined;            // data bytes joined before the text broke
  } cases[] = {
      {"first piece without a serial, a request behind it", 0, 0, false, false, 5},
      {"the same serial starts a new text", -1, 0, false, true, 5},
      {"a later piece taken as a request", -1, 3, false, false, 0},
      {"a last piece taken as a request", -1, 3, true, false, 0},
      {"a last piece without a serial taken as a request", 0, 3, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with one record still queued and the next expects to find just its own, so
    // the area is set up afresh.
    coordinator_->InitializeHeader();
    CMessage first = Request(Tolvane, Drovan, OpSendFile);
    // Both -1 and 0 give serial 0 here. They differ in the Enqueue call below, which assigns a
    // number for -1 and leaves the 0 in place otherwise.
    first.serial = c.firstSerial < 0 ? 0 : c.firstSerial;
    first.SetPieceHeader(c.firstNumber, c.firstIsLast, 0, 5);
    std::memcpy(first.PieceData(), "first", 5);
    ASSERT_EQ(coordinator_->Enqueue(first, c.firstSerial < 0), 0);
    std::int32_t behind;
    if (c.nextIsFirstPieceOfSameSerial) {
      CMessage again = Request(Tolvane, Drovan, OpDeleteFile);
      again.serial = first.serial;
      again.SetPieceHeader(0, true, 0, 4);
      std::memcpy(again.PieceData(), "next", 4);
      ASSERT_EQ(coordinator_->Enqueue(again, false), 0);
      // The serial cannot tell this record from a piece of the first text, so the check of op
      // below does.
      behind = first.serial;
    } else {
      behind = Send(Tolvane, Drovan, OpNoOp);
    }

    CMessage message = TakeFirst();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReceiveArguments(*tolvane_, message, 30, argCount_, pieceCode_, buffer_,
                               sizeof buffer_, length_),
              3);
    // Far below the 30 seconds allowed, which shows that the broken text was recognised and not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(length_, c.joined);
    EXPECT_EQ(message.serial, first.serial);
    std::vector<QueuedMessage> left = coordinator_->ListQueue(Tolvane);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message.serial, behind);
    EXPECT_EQ(left[0].message.op, c.nextIsFirstPieceOfSameSerial ? OpDeleteFile : OpNoOp);
  }
}

// Seven bits of piece number wrap: piece 128 is numbered 0 again and still
// belongs to the text.
TEST_F(ReceiveArgumentsTest, PieceNumbersWrapAfter127) {
  std::string text(130, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // One byte a piece gives 130 pieces, numbered 0 to 127 and then 0 and 1. The second 0 comes
  // where 128 is due, so it must not be taken for the start of a new text.
  SendPieces(text, 1);
  CMessage message = TakeFirst();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 30, argCount_, pieceCode_, buffer_,
                             sizeof buffer_, length_),
            0);
  EXPECT_EQ(std::string(buffer_, length_), text);
}

// A text too long for the buffer whose first piece has no serial: none of
// the records behind it can be told for its own, so none is drained.
TEST_F(ReceiveArgumentsTest, TooLongTextWithoutSerialDrainsNothing) {
  CMessage first = Request(Tolvane, Drovan, OpSendFile);
  first.SetPieceHeader(0, false, 0, 100);
  // Passing false keeps the serial at 0. The 100 bytes announced exceed the 50 offered below,
  // which gives the result 2.
  ASSERT_EQ(coordinator_->Enqueue(first, false), 0);
  std::int32_t behind = Send(Tolvane, Drovan, OpNoOp);
  CMessage message = TakeFirst();
  EXPECT_EQ(ReceiveArguments(*tolvane_, message, 2, argCount_, pieceCode_, buffer_, 50, length_),
            2);
  std::vector<QueuedMessage> left = coordinator_->ListQueue(Tolvane);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message.serial, behind);
}

}  // namespace
}  // namespace tolvane
