// Requests in hand as the tests of the status words and of the window give
// them: an upload of the coordinator's to the node "archive", and a pack.
#pragma once

#include <cstdint>

#include "status/requeststatus.h"

namespace tolvane::test {

inline RequestStatus SendingStatus(std::int64_t done, std::int64_t total) {
  RequestStatus status;
  status.working = true;
  status.op = 70;
  status.serial = 112;
  status.opName = "SendFile";
  status.senderName = "Drovan";
  status.file = "/data/out/frame.fit";
  status.node = "archive";
  status.begun = true;
  status.done = done;
  status.total = total;
  return status;
}

inline RequestStatus PackingStatus(std::int32_t serial, std::int64_t done, std::int64_t total) {
  RequestStatus status;
  status.working = true;
  status.op = 72;
  status.serial = serial;
  status.opName = "CompressFile";
  status.senderName = "Drovan";
  status.begun = true;
  status.unit = ProgressUnit::Files;
  status.done = done;
  status.total = total;
  return status;
}

}  // namespace tolvane::test
