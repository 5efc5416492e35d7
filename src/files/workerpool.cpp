#include "files/workerpool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/settings.h"
#include "platform/stoprequest.h"

namespace tolvane {

namespace {

std::atomic<int> priorityFailure{0};
std::atomic<bool> priorityFailureTold{false};

}  // namespace

int TakePriorityFailure() {
  const int error = priorityFailure.load();
  if (error == 0 || priorityFailureTold.exchange(true)) return 0;
  return error;
}

unsigned FileThreadCount() {
  unsigned cores = 1;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  } else if (unsigned hardware = std::thread::hardware_concurrency(); hardware > 0) {
    cores = hardware;
  }
  unsigned count = cores;
  std::string text = ProgramSettings().Value(kSettingFileThreads);
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // A value that is no number, or none above zero, leaves the default.
    if (errno == 0 && end != text.c_str() && *end == '\0' && value > 0) {
      count = value > static_cast<long>(MaxFileThreads) ? MaxFileThreads
                                                         : static_cast<unsigned>(value);
    }
  }
  if (count < 1) count = 1;
  return count > MaxFileThreads ? MaxFileThreads : count;
}

void WorkTicket::Wait() {
  std::unique_lock lock(mutex_);
  doneChanged_.wait(lock, [this] { return done_; });
}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads < 1) threads = 1;
  // The nice value is per thread on Linux; a new thread inherits its
  // maker's, and each worker lowers its own.
  errno = 0;
  int makerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) makerNice = 0;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, makerNice] { Run(makerNice); });
  std::unique_lock lock(mutex_);
  queueChanged_.wait(lock, [this, threads] { return started_ == threads; });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queueChanged_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<WorkTicket> WorkerPool::Submit(std::function<void()> work) {
  return Queue(std::move(work), false);
}

std::shared_ptr<WorkTicket> WorkerPool::SubmitFirst(std::function<void()> work) {
  return Queue(std::move(work), true);
}

std::shared_ptr<WorkTicket> WorkerPool::Queue(std::function<void()> work, bool first) {
  auto ticket = std::make_shared<WorkTicket>();
  ticket->work_ = std::move(work);
  {
    std::lock_guard lock(mutex_);
    if (first) {
      queue_.push_front(ticket);
    } else {
      queue_.push_back(ticket);
    }
  }
  queueChanged_.notify_one();
  return ticket;
}

void WorkerPool::Run(int makerNice) {
  int nice = makerNice + FileWorkerNiceIncrement;
  // Failing to lower the priority costs the station time: the workers then
  // compete with the instrument. It is told once in the log, and the work
  // goes on.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice > 19 ? 19 : nice) != 0) {
    int expected = 0;
    priorityFailure.compare_exchange_strong(expected, errno);
  }
  {
    std::lock_guard lock(mutex_);
    ++started_;
  }
  queueChanged_.notify_all();
  for (;;) {
    std::shared_ptr<WorkTicket> ticket;
    {
      std::unique_lock lock(mutex_);
      queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ticket = std::move(queue_.front());
      queue_.pop_front();
    }
    // Once a stop is asked the work waiting is only marked done: its maker
    // looks at the stop before it uses what the work was to give.
    if (!StopRequested()) ticket->work_();
    ticket->work_ = nullptr;
    {
      std::lock_guard lock(ticket->mutex_);
      ticket->done_ = true;
    }
    ticket->doneChanged_.notify_all();
  }
}

}  // namespace tolvane
