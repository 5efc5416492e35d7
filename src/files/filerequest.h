// What the three request entry points of the file services share: the
// gathering of the request's text.
#pragma once

#include <string>

#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// Every file-service request waits this long for the pieces of its text.
inline constexpr int FileRequestTimeLimitSeconds = 30;

// Gathers the text that starts with `message` (the request, already taken
// from the queue) into the 555-byte buffer of the file services. Returns
// what ReceiveArguments returned; `text` holds what was joined.
int GatherFileRequestText(CMessageArea& area, CMessage& message, std::string& text);

}  // namespace tolvane
