#include "platform/stoprequest.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tolvane {
namespace {

std::atomic<bool> stopRequested{false};

}  // namespace

int StopDescriptor() {
  // Made on first use; an eventfd stays readable once written and never read.
  static const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return descriptor;
}

void RequestStop() {
  const int descriptor = StopDescriptor();
  if (stopRequested.exchange(true)) return;
  if (descriptor >= 0) {
    const std::uint64_t one = 1;
    (void)!write(descriptor, &one, sizeof one);
  }
}

bool StopRequested() {
  return stopRequested.load(std::memory_order_relaxed);
}

}  // namespace tolvane
