// What `yarrowby status` shows of Tolvane besides the queues: the request
// in hand and its progress, and the counters since Tolvane started, read
// from the station's status record.
#pragma once

#include "messaging/messagearea.h"

namespace tolvane {

// The lines after the queues: Tolvane's summary, then its counters.
void PrintTolvaneStatus();

// `status --json`: the queues, Tolvane's request in hand and its counters
// as one JSON object, for monitoring scripts.
void PrintStatusJson(CMessageArea& area);

}  // namespace tolvane
