// The main thread of a Tolvane without a window. The listener hands each
// wake-up to it and waits until the pass is over, as a window would take a
// message sent synchronously; SIGTERM and SIGINT ask it to end the EXIT way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tolvane {

class MainLoop {
 public:
  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // From another thread: has `work` run on the loop's thread and returns
  // when it has finished. Returns false, without running it, once the loop
  // has ended (the window no longer exists).
  bool RunOnLoopThread(const std::function<void()>& work);

  // From any thread except a signal handler: the loop ends after the work
  // in hand.
  void RequestExit();

  // Runs handed-over work until RequestExit.
  void Run();

  // Waits up to `seconds` for RequestExit (the start-up delay); true when
  // an exit was asked for.
  bool WaitForExitRequest(int seconds);

 private:
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void()>* pending = nullptr;
  bool pendingDone = false;
  bool exitRequested = false;
  bool ended = false;
};

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts later, and starts a thread that waits for them, asks the whole
// process to stop (RequestStop, platform/stoprequest.h) and calls
// `onSignal` with the signal's number. Call before any other thread starts.
void HandleTerminationSignals(std::function<void(int)> onSignal);

}  // namespace tolvane
