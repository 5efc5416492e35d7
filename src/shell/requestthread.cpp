/*
 * Runs queued jobs one after another on a single thread. Callers append under `lock` and wake the
 * loop through `changed`; the loop takes the front job, runs it and its callback unlocked, then
 * marks itself idle. RunAndWait is a Post whose callback wakes the waiting caller, and the
 * destructor stops the intake before it joins.
 */
#include "shell/requestthread.h"

namespace tolvane {

// The thread may enter Run at once, so `thread` must stay the last member declared: the lock,
// queue and flags are then built before it.
RequestThread::RequestThread() : thread([this] { Run(); }) {}

RequestThread::~RequestThread() {
  StopTaking();
  thread.join();
}

bool RequestThread::RunAndWait(const std::function<void()>& work) {
  // The waiter's own flags, kept alive by whoever holds the job last.
  struct Waiter {
    bool over = false;
    bool ran = false;
  };
  auto waiter = std::make_shared<Waiter>();
  // Capturing `work` by reference holds because this call does not return before the job has run
  // or was dropped.
  bool taken = Post([&work] { work(); },
                    [this, waiter](bool ran) {
                      std::lock_guard<std::mutex> guard(lock);
                      waiter->over = true;
                      waiter->ran = ran;
                      changed.notify_all();
                    });
  if (!taken) return false;
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [&] { return waiter->over; });
  return waiter->ran;
}

bool RequestThread::Post(std::function<void()> work, std::function<void(bool)> finished) {
  std::lock_guard<std::mutex> guard(lock);
  if (!taking) return false;
  jobs.push_back({std::move(work), std::move(finished)});
  changed.notify_all();
  return true;
}

bool RequestThread::Busy() const {
  std::lock_guard<std::mutex> guard(lock);
  return busy;
}

void RequestThread::StopTaking() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> guard(lock);
    taking = false;
    dropped.swap(jobs);
    changed.notify_all();
  }
  // Called after `lock` is released: RunAndWait's callback takes it again, and the mutex is not
  // recursive.
  for (Job& job : dropped)
    if (job.finished) job.finished(false);
}

void RequestThread::Run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [this] { return !jobs.empty() || !taking; });
    // An empty queue here means that taking has ended.
    if (jobs.empty()) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    busy = true;
    guard.unlock();
    job.work();
    if (job.finished) job.finished(true);
    guard.lock();
    // Cleared only after the callback, so Busy() covers that too.
    busy = false;
    changed.notify_all();
  }
}

}  // namespace tolvane
