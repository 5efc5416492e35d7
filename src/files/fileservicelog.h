// What the file services write besides their ordinary log lines.
#pragma once

#include <cstddef>
#include <string_view>

#include "log/log.h"

namespace tolvane {

// Logs the line of a path refused because it does not fit its capacity.
void LogPathTooLong(RunningLog& log, std::string_view path, std::size_t capacity);

// Logs, once per process, that the file workers could not lower their
// priority, when they could not.
void LogPriorityFailure(RunningLog& log);

// The debugger trace of the file services: standard error, only when the
// environment variable TOLVANE_TRACE is set. Never the log.
void FileTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvane
