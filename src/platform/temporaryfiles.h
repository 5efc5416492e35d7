// The names of Tolvane's temporary files, which say whose they are, and the
// sweep that removes the ones whose owner has died.
//
// Every file Tolvane writes (an archive, an unpacked member, a copy, a
// download) is first written under a hidden temporary name in its own
// folder and renamed into place when complete. A process killed meanwhile
// cannot remove its temporary file. The name carries the process id, so
// the next Tolvane that writes into the folder can tell that the owner is
// gone and remove the file; nothing else is ever touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvane {

// A new name for a temporary file of this process:
// ".tolvane-PID-XXXXXXXXXXXXXXXX.tmp", the process id in decimal and 16
// random lower-case hexadecimal digits.
std::string NewTemporaryName();

// Whether `name` is a temporary name exactly as NewTemporaryName makes
// them, and then the process id of its owner.
[[nodiscard]] bool ParseTemporaryName(std::string_view name, pid_t& owner);

// Creates a new temporary file of this process in `directory` (empty for
// the current one; otherwise ending with '/'), open for writing, with `mode`
// less the umask. Returns 0 with its path and descriptor, or the errno.
[[nodiscard]] int CreateTemporaryFile(const std::string& directory, mode_t mode, std::string& path,
                                      int& fd);

// Removes from `directory` (empty for the current one) the temporary files
// whose owner no longer runs: regular files with a temporary name, of this
// user, with a single link, whose process id names no running process.
// Everything else stays: other files, the temporary files of this and of
// every running process, and directories or symbolic links that carry such
// a name. A process id that another program has taken since keeps its
// temporary files until that program ends too. Returns how many it removed.
int RemoveDeadTemporaries(const std::string& directory);

}  // namespace tolvane
