// minizip reading an archive through a descriptor already open, with
// pread at a position of its own: no seek and no stdio buffer behind each
// of minizip's many small seeks and reads (several for every member).
#pragma once

#include <unzip.h>

namespace tolvane {

// Opens the archive open on `fd` (which stays open and the caller's) with
// minizip; null when it is no archive minizip can read.
unzFile OpenArchiveOnDescriptor(int fd);

}  // namespace tolvane
