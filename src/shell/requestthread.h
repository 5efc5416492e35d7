// The thread that carries out the work of the core while a window shows
// it: the request passes that the listener hands over, and the operator's
// actions that use the core (Connect, Transfer file, Test email), one at a
// time in the order they came, so that requests and operator actions never
// overlap, while the window's own thread stays free to paint and to hear
// EXIT.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane {

class RequestThread {
 public:
  RequestThread();
  // Stops taking work and joins the thread after the work in hand.
  ~RequestThread();
  RequestThread(const RequestThread&) = delete;
  RequestThread& operator=(const RequestThread&) = delete;

  // From another thread: has `work` run on the request thread and returns
  // when it has finished, as a window message sent synchronously would.
  // False, without running it, once the thread takes no more work.
  bool RunAndWait(const std::function<void()>& work);
  // Hands `work` over and returns at once. `finished` is called on the
  // request thread with true once the work has run, or with false when it
  // was dropped unrun by StopTaking. False when nothing was taken.
  bool Post(std::function<void()> work, std::function<void(bool ran)> finished = {});

  // True while a piece of work runs.
  bool Busy() const;
  // From now on no work is taken; work handed over and not yet begun is
  // dropped. The work in hand goes on: wait for !Busy().
  void StopTaking();

 private:
  struct Job {
    std::function<void()> work;
    std::function<void(bool)> finished;
  };
  void Run();

  mutable std::mutex lock;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool taking = true;
  bool busy = false;
  std::thread thread;
};

}  // namespace tolvane
