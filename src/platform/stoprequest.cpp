#include "platform/stoprequest.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvane {
namespace {

std::atomic<bool> stopRequested{false};

// The actions, run under their lock so that none runs once its object is gone.
std::mutex actionsLock;
std::vector<const std::function<void()>*> actions;

}  // namespace

int StopDescriptor() {
  // Made on first use; an eventfd stays readable once written and never read.
  static const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return descriptor;
}

void RequestStop() {
  const int descriptor = StopDescriptor();
  std::lock_guard guard(actionsLock);
  if (stopRequested.exchange(true)) return;
  if (descriptor >= 0) {
    const std::uint64_t one = 1;
    (void)!write(descriptor, &one, sizeof one);
  }
  for (const std::function<void()>* action : actions) (*action)();
}

StopAction::StopAction(std::function<void()> action) : action_(std::move(action)) {
  std::lock_guard guard(actionsLock);
  if (stopRequested.load()) {
    action_();
    return;
  }
  actions.push_back(&action_);
}

StopAction::~StopAction() {
  std::lock_guard guard(actionsLock);
  actions.erase(std::remove(actions.begin(), actions.end(), &action_), actions.end());
}

bool StopRequested() {
  return stopRequested.load(std::memory_order_relaxed);
}

}  // namespace tolvane
