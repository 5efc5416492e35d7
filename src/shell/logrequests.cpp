// LogOpen, LogClose and LogDirChg.
#include <array>
#include <string_view>

#include "common/programidentity.h"
#include "messaging/argumenttext.h"
#include "messaging/receivearguments.h"
#include "shell/tolvanecore.h"

namespace tolvane {

std::int32_t TolvaneCore::LogOpen(CMessage&) {
  log.OpenNewLogFile();
  const LogState& state = log.State();
  log.Log("Log file open: %s  %s", ProgramName, LogPathText(state.current).c_str());
  log.Log("Previous log file: %s", state.previous.fileName.c_str());
  return 0;
}

std::int32_t TolvaneCore::LogClose(CMessage&) {
  log.Log("Log file close");
  log.State().previous = log.State().current;
  log.CloseLog("TOLVANE");
  return 0;
}

std::int32_t TolvaneCore::LogDirChg(CMessage& request) {
  char buffer[LogDirTextCapacity] = {};
  std::size_t length = 0;
  std::int32_t argCount = 0;
  std::uint8_t pieceCode = 0;
  const int gathered = ReceiveArguments(area, request, ArgumentWaitSeconds, argCount, pieceCode,
                                        buffer, sizeof buffer, length);
  if (gathered == ArgumentsTooLong || gathered == ArgumentsBroken) {
    // A text that cannot be whole moves no log; the sender learns why here.
    log.Log("Error %d unpacking log directory change message  Serial=%d", gathered, request.serial);
    return 0;
  }
  if (gathered != ArgumentsJoined) return 0;  // pieces missing: the log stays as it is
  if (length > sizeof buffer) length = sizeof buffer;

  // A refused change says why in a line of its own and changes nothing
  // besides `previous`; the report below then shows the directory kept.
  // The text holds the file name suffix and the directory, each NUL-ended.
  std::array<std::string_view, 2> strings;
  if (SplitArgumentText(std::string_view(buffer, length), strings) != 0)
    log.KeepLogDirectory("the request's text holds no directory");
  else
    (void)log.ChangeLogDirectory(strings[0], strings[1], pieceCode);
  const LogState& state = log.State();
  if (state.current.directory != state.previous.directory)
    log.Log("Log file directory changed from %s to %s", state.previous.directory.c_str(),
            state.current.directory.c_str());
  else
    log.Log("Log file directory remains %s", state.current.directory.c_str());
  log.Log("Log file name is %s", state.current.fileName.c_str());
  return 0;
}

}  // namespace tolvane
