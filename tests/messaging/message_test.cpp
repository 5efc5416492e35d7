/*
 * Pins down the message record and its name tables without a message area or a second process. The
 * record tests fix start values, byte positions and piece-header packing, which processes sharing
 * the area must agree on. The name tests run codes to text and text back to codes, including
 * values outside the tables.
 */
#include "messaging/message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolvane {
namespace {

TEST(MessageRecord, NewRecordHasItsStartValues) {
  CMessage message;
  // A fresh record carries 2, not 0, though both print as NoOp.
  EXPECT_EQ(message.op, 2);
  EXPECT_EQ(message.wantsAck, 0);
  EXPECT_EQ(message.wantsReply, 0);
  EXPECT_EQ(message.result, 0);
  EXPECT_EQ(message.reserved, 0);
  EXPECT_EQ(message.argCount, 0);
  for (std::uint8_t byte : message.args) EXPECT_EQ(byte, 0);
}

TEST(MessageRecord, FieldsSitAtTheirByteOffsets) {
  CMessage message;
  message.to = 0x01020304;
  message.serial = 111;
  message.wantsReply = 1;
  message.SetArgInt(4, -1);
  unsigned char bytes[MessageSize];
  std::memcpy(bytes, &message, sizeof bytes);
  // Low byte first: 0x01020304 puts 0x04 at byte 8 and 0x01 at byte 11.
  EXPECT_EQ(bytes[8], 0x04);
  EXPECT_EQ(bytes[11], 0x01);
  EXPECT_EQ(bytes[16], 111);
  EXPECT_EQ(bytes[25], 1);
  for (int i = 56; i < 60; ++i) EXPECT_EQ(bytes[i], 0xFF);
}

TEST(MessageRecord, PieceHeaderPacksNumberLastCodeAndLength) {
  CMessage message;
  message.SetPieceHeader(5, true, 23, 300);
  // The top bit marks the last piece and the low bits hold the number: 0x80 | 5 = 0x85.
  EXPECT_EQ(message.args[0], 0x85);
  EXPECT_EQ(message.args[1], 23);
  // The length is split low byte first: 300 = 1 * 256 + 44.
  EXPECT_EQ(message.args[2], 300 & 0xFF);
  EXPECT_EQ(message.args[3], 1);
  EXPECT_EQ(message.PieceNumber(), 5);
  EXPECT_TRUE(message.IsLastPiece());
  EXPECT_EQ(message.PieceCode(), 23);
  EXPECT_EQ(message.PieceLength(), 300);
}

TEST(ProcessNames, CoverEveryIdentityAndUnknownOnes) {
  struct Case {
    std::int32_t id;
    const char* name;
  } cases[] = {{0, "Drovan"},  {1, "Lenwick"}, {2, "Skarbo"},
               {3, "Tolvane"}, {4, "Quimber"}, {5, "All"},
               {6, "None"},    {7, "Unknown process 7"}, {-2, "Unknown process -2"}};
  for (const Case& c : cases) EXPECT_EQ(ProcessName(c.id), c.name) << c.id;
}

TEST(OpNames, FollowTheFourBlocks) {
  struct Case {
    std::int32_t op;
    const char* name;
  } cases[] = {{0, "NoOp"},       {2, "NoOp"},          {33, "Log directory change"},
               {34, "NoOp"},      {58, "Log directory change"}, {63, "Quimber"},
               {66, "LogDirChg"}, {67, "NoOp"},         {70, "SendFile"},
               {81, "Email_Send"}, {82, "?"},           {-1, "?"}};
  for (const Case& c : cases) EXPECT_STREQ(OpName(Tolvane, c.op), c.name) << c.op;
}

TEST(OpNames, NamesMapBackToTolvaneCodesFirst) {
  EXPECT_EQ(OpCodeFromName("sendfile"), OpSendFile);
  // Codes 0, 2, 34 and 67 all print as NoOp, so the reverse lookup must settle on one; case is
  // ignored.
  EXPECT_EQ(OpCodeFromName("NOOP"), OpNoOp);
  EXPECT_EQ(OpCodeFromName("Email_Send"), OpEmailSend);
  EXPECT_EQ(OpCodeFromName("Position"), 1);
  EXPECT_EQ(OpCodeFromName("Shutter"), 39);
  EXPECT_EQ(OpCodeFromName("NoSuchOp"), -1);
}

}  // namespace
}  // namespace tolvane
