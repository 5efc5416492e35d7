/*
 * Compares the byte counts of a finished transfer and words the log line for a mismatch.
 */
#include "net/transfersize.h"

#include <curl/curl.h>

namespace tolvane::net {

// The header gives the code as a plain number, without curl's header; the build stops here should
// the two differ.
static_assert(kTransferSizeMismatch == CURLE_PARTIAL_FILE);

std::string LongerThanStatedLine(std::int64_t statedBytes) {
  return "Size check failed while fetching: the server stated " + std::to_string(statedBytes) +
         " bytes and sent more";
}

int CheckTransferSize(TransferDirection direction, std::int64_t localBytes,
                      std::int64_t remoteBytes, std::string& line) {
  // Any negative size counts as unknown, and `line` is left untouched when 0 is returned.
  if (remoteBytes < 0 || remoteBytes == localBytes) return 0;
  if (direction == TransferDirection::Upload)
    line = "Size check failed after sending: the local file has " + std::to_string(localBytes) +
           " bytes, the server's copy " + std::to_string(remoteBytes);
  else
    line = "Size check failed after fetching: " + std::to_string(localBytes) +
           " bytes received, the server stated " + std::to_string(remoteBytes);
  return kTransferSizeMismatch;
}

}  // namespace tolvane::net
