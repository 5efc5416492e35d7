// The 200-byte record that carries every request and reply between the
// station's processes, copied byte for byte into and out of the message
// area, so its layout is fixed and checked below. Also the process
// identities, the operation codes and the piece format of argument texts
// that need more than one record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/privateapi.h"

namespace tolvane {

static_assert(std::endian::native == std::endian::little,
              "the message record is little-endian on the wire");

enum ProcessId : std::int32_t {
  Drovan = 0,
  Lenwick = 1,
  Skarbo = 2,
  Tolvane = 3,
  Quimber = 4,
  AllProcesses = 5,
  NoProcess = 6,
};
inline constexpr std::int32_t ProcessCount = 5;  // identities 0 to 4 have a queue
inline constexpr std::int32_t AnySender = 6;     // sender filter that takes every sender

// "Drovan" ... "Quimber", "All", "None", else "Unknown process %d".
YARROWBY_PRIVATE_API std::string ProcessName(std::int32_t id);
// "Dro", "Len", "Ska", "Tol", "Qui" for 0 to 4 (diagnostics), else "?".
YARROWBY_PRIVATE_API const char* ProcessAbbreviation(std::int32_t id);

// Tolvane's operation codes.
enum TolvaneOp : std::int32_t {
  OpNoOp = 67,
  OpIdentify = 68,
  OpInit = 69,
  OpSendFile = 70,
  OpFetchFile = 71,
  OpCompressFile = 72,
  OpUncompressFile = 73,
  OpMoveFile = 74,
  OpCopyFile = 75,
  OpDeleteFile = 76,
  OpLogOpen = 77,
  OpLogClose = 78,
  OpLogDirChg = 79,
  OpEmailSetServer = 80,
  OpEmailSend = 81,
};
inline constexpr std::int32_t OperationCodeCount = 82;  // codes 0 to 81

// The name of an operation code, "?" outside 0 to 81. The process identity
// is accepted for the callers' sake and not used.
YARROWBY_PRIVATE_API const char* OpName(std::int32_t process, std::int32_t op);
// The code whose name is `name` (any letter case), looked up in Tolvane's
// block first; -1 when no code has that name.
YARROWBY_PRIVATE_API std::int32_t OpCodeFromName(const std::string& name);

inline constexpr std::size_t MessageSize = 200;
inline constexpr std::size_t MessageArgsSize = 160;
inline constexpr std::size_t PieceHeaderSize = 4;
inline constexpr std::size_t PieceDataCapacity = MessageArgsSize - PieceHeaderSize;  // 156

// One record. Plain data: no pointers, no virtual table, copied as bytes.
struct YARROWBY_PRIVATE_API CMessage {
  std::uint8_t header[8] = {};  // carries no data
  std::int32_t to = 0;
  std::int32_t from = 0;
  std::int32_t serial = 0;
  std::int32_t op = 2;
  std::uint8_t wantsAck = 0;
  std::uint8_t wantsReply = 0;
  std::uint8_t padding[2] = {};
  std::int32_t result = 0;
  std::int32_t reserved = 0;
  std::int32_t argCount = 0;
  std::uint8_t args[MessageArgsSize] = {};

  // 32-bit integer item i of `args` (i from 0 to 39).
  std::int32_t ArgInt(std::size_t i) const;
  void SetArgInt(std::size_t i, std::int32_t value);

  // The piece format of a multi-piece argument text.
  std::uint8_t PieceNumber() const { return args[0] & 0x7F; }
  bool IsLastPiece() const { return (args[0] & 0x80) != 0; }
  std::uint8_t PieceCode() const { return args[1]; }
  std::uint16_t PieceLength() const {
    return static_cast<std::uint16_t>(args[2] | (args[3] << 8));
  }
  const std::uint8_t* PieceData() const { return args + PieceHeaderSize; }
  std::uint8_t* PieceData() { return args + PieceHeaderSize; }
  void SetPieceHeader(std::uint8_t number, bool last, std::uint8_t code, std::uint16_t length);
};

static_assert(sizeof(CMessage) == MessageSize);
static_assert(std::is_standard_layout_v<CMessage> && std::is_trivially_copyable_v<CMessage>);
static_assert(offsetof(CMessage, to) == 8);
static_assert(offsetof(CMessage, from) == 12);
static_assert(offsetof(CMessage, serial) == 16);
static_assert(offsetof(CMessage, op) == 20);
static_assert(offsetof(CMessage, wantsAck) == 24);
static_assert(offsetof(CMessage, wantsReply) == 25);
static_assert(offsetof(CMessage, result) == 28);
static_assert(offsetof(CMessage, reserved) == 32);
static_assert(offsetof(CMessage, argCount) == 36);
static_assert(offsetof(CMessage, args) == 40);

}  // namespace tolvane
