// The worker threads of packing and unpacking: a fixed number of threads
// that run pieces of work in the order they were handed in, each at a
// lower scheduling priority than the thread that made the pool, so that
// the station's own processes come first on a busy machine.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {

// Workers never exceed this many, whatever the setting says.
inline constexpr unsigned MaxFileThreads = 16;
// How much lower than the pool's maker a worker runs (the nice value it
// adds, up to the lowest priority, 19).
inline constexpr int FileWorkerNiceIncrement = 10;

// The number of workers packing and unpacking use: the setting
// "file_threads" of tolvane.conf (or TOLVANE_FILE_THREADS), by default the
// number of cores this process may run on; 1 to MaxFileThreads.
[[nodiscard]] unsigned FileThreadCount();

// The error with which a worker could not lower its priority (a system
// call filter may forbid setpriority), for the log: given once per
// process, when the first pool that met it has been made; 0 otherwise.
[[nodiscard]] int TakePriorityFailure();

// One piece of work handed to the pool; its maker waits on it.
class WorkTicket {
 public:
  // Returns once the work has run.
  void Wait();

 private:
  friend class WorkerPool;
  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
};

class WorkerPool {
 public:
  // Returns once every worker has tried to lower its priority.
  explicit WorkerPool(unsigned threads);
  // Lets the running work finish; work not yet started is dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on the first free worker. Once a stop is asked of the
  // process, work not yet begun is not run, only marked done.
  std::shared_ptr<WorkTicket> Submit(std::function<void()> work);
  // The same, before any work waiting: for work that frees what other
  // work holds.
  std::shared_ptr<WorkTicket> SubmitFirst(std::function<void()> work);

 private:
  void Run(int makerNice);
  std::shared_ptr<WorkTicket> Queue(std::function<void()> work, bool first);

  std::mutex mutex_;
  std::condition_variable queueChanged_;
  std::deque<std::shared_ptr<WorkTicket>> queue_;
  bool stopping_ = false;
  unsigned started_ = 0;  // workers that have tried to lower their priority
  std::vector<std::thread> threads_;
};

}  // namespace tolvane
