// Helpers of the file-service tests: a log that keeps its lines, request
// texts, file times, and running the foreign zip tools.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/filetimes.h"

namespace tolvane::test {

// A running log that also keeps every line it is given, whatever becomes
// of its list.
class RecordingLog : public RunningLog, private LogObserver {
 public:
  RecordingLog() { AddObserver(this); }
  bool Has(const std::string& text) const;
  std::string All() const;
  std::vector<std::string> lines;

 private:
  void LogLineAdded(std::size_t, const LogItem& item) override { lines.push_back(item.text); }
};

// The strings one after the other, each ended by its NUL.
std::string RequestText(std::initializer_list<std::string> strings);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs a shell command line; the arguments must be quoted by the caller.
CommandResult RunCommand(const std::string& commandLine);
std::string Quoted(const std::string& text);

// Sets a file's last-access and last-write times (seconds since 1970 and
// nanoseconds).
void SetTimes(const std::filesystem::path& path, timespec access, timespec write);
struct stat StatOf(const std::filesystem::path& path);

// Content that deflate can shrink (text-like) or cannot (random bytes).
std::string TextContent(std::size_t size, unsigned seed);
std::string RandomContent(std::size_t size, unsigned seed);

}  // namespace tolvane::test
