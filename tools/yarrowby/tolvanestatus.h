// What `yarrowby status` shows of Tolvane besides the queues: the request
// in hand and its progress, and the counters since Tolvane started, read
// from the station's status record.
#pragma once

#include <cstdint>

#include "yarrowby/yarrowby.h"

namespace tolvane {

// The lines after the queues: Tolvane's summary, then its counters.
void PrintTolvaneStatus();

// `status --json`: the queues (as `header` and the number of messages in
// each), Tolvane's request in hand and its counters as one JSON object, for
// monitoring scripts.
void PrintStatusJson(const yarrowby_header& header,
                     const std::int32_t (&depths)[YARROWBY_PROCESS_COUNT]);

}  // namespace tolvane
