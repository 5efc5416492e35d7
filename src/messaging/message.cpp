/*
 * Turns process identities and operation codes into names and back, and reads and writes the
 * argument bytes of a record. The names lie in constant tables indexed by the number itself, so a
 * lookup is a range check and an array access, while the way back from a name is a search. The
 * argument functions work on the bytes in place and keep no state.
 */
#include "messaging/message.h"

#include <cctype>
#include <cstdio>

namespace tolvane {

namespace {

// Indexed by ProcessId up to NoProcess, so the order must follow that enumeration.
constexpr const char* kProcessNames[] = {"Drovan", "Lenwick", "Skarbo", "Tolvane",
                                         "Quimber", "All",     "None"};
constexpr const char* kProcessAbbreviations[] = {"Dro", "Len", "Ska", "Tol", "Qui"};

// The position is the operation code, so an inserted or removed name shifts every code after it. A
// missing one would leave a null pointer at the end, which the name search would read.
constexpr const char* kOpNames[OperationCodeCount] = {
    // 0 to 33: Lenwick
    "NoOp", "Position", "NoOp", "Identify", "Init", "AcqStart", "ShutDown", "AcqAbort",
    "AcqSaveToFile", "AcqCopyData", "GetAcqTimings", "GetDetSize", "GetFilterMode",
    "GetKExpTime", "GetKShiftSpeeds", "GetVersHW", "GetVersSW", "GetSpeedsH", "GetSpeedsV",
    "GetStatus", "Filter", "CoolerOn", "CoolerOff", "SetCoolerMode", "SetFanMode", "GetTemp",
    "SetTemp", "GetTempRange", "GetAuxPort", "SetAuxPort", "Log close", "Log open", "Test",
    "Log directory change",
    // 34 to 58: Skarbo
    "NoOp", "Identify", "Filter", "PointingHead", "Scene", "Shutter", "Relay", "Extender",
    "SetupCooler", "SetupLaser", "SetupPHDome", "SetupCamera", "SetupFPI", "SetupOther",
    "ShutdownCooler", "ShutdownLaser", "ShutdownPHDome", "ShutdownCamera", "ShutdownOther",
    "State", "DigitalIn", "DigitalOut", "Log close", "Log open", "Log directory change",
    // 59 to 66: Quimber
    "NoOp", "Identify", "Display", "MaxMin", "Quimber", "LogClose", "LogOpen", "LogDirChg",
    // 67 to 81: Tolvane
    "NoOp", "Identify", "Init", "SendFile", "FetchFile", "CompressFile", "UncompressFile",
    "MoveFile", "CopyFile", "DeleteFile", "LogOpen", "LogClose", "LogDirChg",
    "Email_SetServer", "Email_Send"};

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  // Both must end together, or "Log" would match "LogOpen".
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::string ProcessName(std::int32_t id) {
  if (id >= 0 && id <= NoProcess) return kProcessNames[id];
  char text[40];
  std::snprintf(text, sizeof text, "Unknown process %d", id);
  return text;
}

const char* ProcessAbbreviation(std::int32_t id) {
  if (id >= 0 && id < ProcessCount) return kProcessAbbreviations[id];
  return "?";
}

const char* OpName(std::int32_t /*process*/, std::int32_t op) {
  if (op >= 0 && op < OperationCodeCount) return kOpNames[op];
  return "?";
}

std::int32_t OpCodeFromName(const std::string& name) {
  for (std::int32_t op = OperationCodeCount - 1; op >= 0; --op) {
    if (EqualsIgnoringCase(name, kOpNames[op])) {
      // Tolvane's block is searched first; below it, take the first code.
      if (op >= OpNoOp) return op;
      // Finds the lowest code of a repeated name: "Filter" is met at 36 first, but 20 is returned.
      // "NoOp" never gets here, as it matches at 67.
      for (std::int32_t first = 0; first <= op; ++first)
        if (EqualsIgnoringCase(name, kOpNames[first])) return first;
    }
  }
  return -1;
}

std::int32_t CMessage::ArgInt(std::size_t i) const {
  std::int32_t value = 0;
  // Items 0 to 39 exist; beyond them the result is 0, and SetArgInt writes nothing.
  if (i < MessageArgsSize / 4) std::memcpy(&value, args + 4 * i, 4);
  return value;
}

void CMessage::SetArgInt(std::size_t i, std::int32_t value) {
  if (i < MessageArgsSize / 4) std::memcpy(args + 4 * i, &value, 4);
}

void CMessage::SetPieceHeader(std::uint8_t number, bool last, std::uint8_t code,
                              std::uint16_t length) {
  // The top bit marks the last piece and the number keeps seven bits: last piece 3 gives 0x83.
  args[0] = static_cast<std::uint8_t>((number & 0x7F) | (last ? 0x80 : 0));
  args[1] = code;
  args[2] = static_cast<std::uint8_t>(length & 0xFF);
  args[3] = static_cast<std::uint8_t>(length >> 8);
}

}  // namespace tolvane
