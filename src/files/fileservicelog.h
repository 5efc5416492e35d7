// Where the file services write their lines. In the program it is the
// running log; the tests keep the lines to look at them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

class FileServiceLog {
 public:
  virtual ~FileServiceLog() = default;
  virtual void Line(const std::string& text) = 0;
  // Formats one line with printf's rules and passes it to Line.
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The line of a path refused because it does not fit its capacity.
  void PathTooLong(std::string_view path, std::size_t capacity);
};

// The debugger trace of the file services: standard error, only when the
// environment variable TOLVANE_TRACE is set. Never the log.
void FileTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvane
