// A stop asked of the whole process: SIGTERM or SIGINT, or the window's
// EXIT. Long work (a transfer, packing, unpacking, a copy) looks at it
// between its steps, or polls its descriptor beside its own while it
// waits, and then gives up cleanly: temporaries removed, nothing half
// written under a final name. The request loop says in the log that the
// request in hand was interrupted; the work itself only returns its code.
// Once asked for, a stop stays asked for until the process ends.
#pragma once

#include <functional>

namespace tolvane {

// From any thread (not from a signal handler): StopRequested() is true from
// now on, StopDescriptor() polls readable, and every StopAction runs.
void RequestStop();

[[nodiscard]] bool StopRequested();

// A descriptor that polls readable (POLLIN) once a stop has been asked for,
// for a poll() beside the work's own descriptors; never read or close it.
// -1 when the system could not make one (StopRequested() still tells).
[[nodiscard]] int StopDescriptor();

// What a wait that can neither poll the descriptor nor look at the flag
// needs done when a stop is asked for (an object told to give up its
// waits). The action runs once, on the thread that asks for the stop, or
// at once when a stop was asked for before; never after the object is
// gone. It must be quick and must not ask for a stop itself.
class StopAction {
 public:
  explicit StopAction(std::function<void()> action);
  ~StopAction();
  StopAction(const StopAction&) = delete;
  StopAction& operator=(const StopAction&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace tolvane
