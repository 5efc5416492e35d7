// minizip reading an archive through a descriptor that is already open,
// instead of opening the archive's path itself: the archive is opened once,
// by OpenRegularFile, so that a named pipe or a device in its place is
// refused before anything waits on it.
#pragma once

#include <unzip.h>

namespace tolvane {

// An unzip handle on the open archive `fd`. minizip reads through a
// duplicate of the descriptor, which unzClose closes; `fd` stays the
// caller's. Null when the archive cannot be read as one.
unzFile UnzOpenDescriptor(int fd);

}  // namespace tolvane
