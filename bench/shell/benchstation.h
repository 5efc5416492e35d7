// What the benchmarks of the running program share: a station folder with
// a copy of the tolvane executable and a control file, and Tolvane started
// from it, headless, as a child process whose standard output (the log's
// echo) and standard error go to files in that folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tolvane::bench {

// Copies the executable into `folder` (created when missing), writes its
// control file (one mail entry, to a port where nothing listens), and
// starts it headless with `folder` as its station and its current folder.
// Its output is appended to stdout.txt and stderr_output.txt there.
// Returns the child's process id, or -1 when it could not be started.
pid_t StartHeadlessTolvane(const std::filesystem::path& folder);

// A "kB" figure of /proc/PID/status ("VmRSS", "VmHWM"); -1 when missing.
long ProcessStatusKb(pid_t pid, std::string_view key);

}  // namespace tolvane::bench
