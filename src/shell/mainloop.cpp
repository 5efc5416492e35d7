/*
 * Lets other threads have work run on one loop thread and wait for its end, and passes SIGTERM and
 * SIGINT to a callback. One mutex guards the state and one condition variable serves all waiters,
 * so each change is followed by notify_all. A hand-over sets `pending`, Run sets `pendingDone`,
 * and the sender clears both for the next one.
 */
#include "shell/mainloop.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/stoprequest.h"

namespace tolvane {

bool MainLoop::RunOnLoopThread(const std::function<void()>& work) {
  std::unique_lock<std::mutex> guard(lock);
  // One hand-over at a time, like a synchronous send.
  changed.wait(guard, [&] { return pending == nullptr || ended; });
  if (ended) return false;
  // Only the address is kept, which holds good because the caller stays blocked here while the
  // work runs.
  pending = &work;
  pendingDone = false;
  changed.notify_all();
  changed.wait(guard, [&] { return pendingDone || ended; });
  bool ran = pendingDone;
  if (pending == &work) pending = nullptr;
  pendingDone = false;
  changed.notify_all();
  return ran;
}

void MainLoop::RequestExit() {
  std::lock_guard<std::mutex> guard(lock);
  exitRequested = true;
  changed.notify_all();
}

void MainLoop::Run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [&] { return exitRequested || (pending != nullptr && !pendingDone); });
    // Work is looked at before the exit flag, so a hand-over already made is still run.
    if (pending != nullptr && !pendingDone) {
      const std::function<void()>* work = pending;
      // Work runs unlocked; otherwise a RequestExit from inside it would deadlock.
      guard.unlock();
      (*work)();
      guard.lock();
      pendingDone = true;
      changed.notify_all();
      continue;
    }
    if (exitRequested) break;
  }
  ended = true;
  changed.notify_all();
}

bool MainLoop::WaitForExitRequest(int seconds) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return exitRequested; });
}

void HandleTerminationSignals(std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // sigwait needs the signals blocked, and threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)]() {
    for (;;) {
      int number = 0;
      if (sigwait(&set, &number) != 0) continue;
      // Long work in hand gives up on this; the front end then ends the
      // EXIT way once the request loop has returned.
      RequestStop();
      onSignal(number);
    }
  }).detach();
}

}  // namespace tolvane
