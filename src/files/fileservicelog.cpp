#include "files/fileservicelog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tolvane {

void LogPathTooLong(RunningLog& log, std::string_view path, std::size_t capacity) {
  log.Log("Error: path \"%.*s\" is longer than %zu characters", static_cast<int>(path.size()),
          path.data(), capacity);
}

void FileTrace(const char* format, ...) {
  static const bool wanted = std::getenv("TOLVANE_TRACE") != nullptr;
  if (!wanted) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace tolvane
