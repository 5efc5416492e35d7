// What the file services do when a stop is asked of the process
// (platform/stoprequest.h): they look at it between files, between chunks
// and pieces, and inside the copying of one file, and give up cleanly -
// temporary files removed, nothing half written under a final name, the
// files finished before it kept - returning this code. The workers take no
// more work once a stop is asked. They log no line of their own: the
// request loop says that the request was interrupted.
#pragma once

namespace tolvane {

inline constexpr int FileServiceInterrupted = -42;

}  // namespace tolvane
