// What the three request entry points of the file services share: the
// gathering of the request's text and the running log as their log.
#pragma once

#include <string>

#include "files/fileservicelog.h"
#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// Every file-service request waits this long for the pieces of its text.
inline constexpr int FileRequestTimeLimitSeconds = 30;

// Gathers the text that starts with `message` (the request, already taken
// from the queue) into the 555-byte buffer of the file services. Returns
// what ReceiveArguments returned; `text` holds what was joined.
int GatherFileRequestText(CMessageArea& area, CMessage& message, std::string& text);

// The file services' lines, logged as they are.
class RunningLogLines final : public FileServiceLog {
 public:
  explicit RunningLogLines(RunningLog& log) : log_(log) {}
  void Line(const std::string& text) override { log_.Log("%s", text.c_str()); }

 private:
  RunningLog& log_;
};

}  // namespace tolvane
