/*
 * Writes the file services' extra messages, two to the running log and one to standard error.
 */
#include "files/fileservicelog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/workerpool.h"

namespace tolvane {

void LogPathTooLong(RunningLog& log, std::string_view path, std::size_t capacity) {
  // A string_view need not end in a null byte, so the precision bounds the read.
  log.Log("Error: path \"%.*s\" is longer than %zu characters", static_cast<int>(path.size()),
          path.data(), capacity);
}

void LogPriorityFailure(RunningLog& log) {
  if (int error = TakePriorityFailure()) {
    log.Log(
        "Could not lower the priority of the file workers (%s): packing and unpacking "
        "compete with the station's processes",
        std::strerror(error));
  }
}

void FileTrace(const char* format, ...) {
  // Looked up at the first call only; an empty value also counts as set.
  static const bool wanted = std::getenv("TOLVANE_TRACE") != nullptr;
  if (!wanted) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace tolvane
