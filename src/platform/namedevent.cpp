#include "platform/namedevent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace tolvane {

namespace {

constexpr std::size_t kEventObjectSize = 64;

// Shared (not private) futex operations: the word lives in shared memory.
long FutexWait(std::uint32_t* word, std::uint32_t expected, const timespec* relative) {
  return syscall(SYS_futex, word, FUTEX_WAIT, expected, relative, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool NamedEvent::Open(const std::string& name) {
  return mapping_.OpenOrCreate(SharedMemoryName(name), kEventObjectSize) ==
         SharedMemoryMapping::OpenResult::Ok;
}

void NamedEvent::Set() {
  if (!mapping_.mapped()) return;
  __atomic_store_n(State(), 1u, __ATOMIC_SEQ_CST);
  // Every waiter looks; only one of them can take the state. Waking all keeps
  // the event working when a woken waiter dies before it takes it. With no
  // one asleep the system call is saved; a waiter that died while counted
  // only costs a needless wake.
  if (__atomic_load_n(Waiters(), __ATOMIC_SEQ_CST) != 0) FutexWakeAll(State());
}

bool NamedEvent::TryTake() {
  std::uint32_t expected = 1;
  return __atomic_compare_exchange_n(State(), &expected, 0u, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// Counted as a waiter before the state is looked at again, so that a Set
// either finds the count or is seen by the look.
bool NamedEvent::Wait() {
  if (!mapping_.mapped()) return false;
  if (TryTake()) return true;
  __atomic_add_fetch(Waiters(), 1u, __ATOMIC_SEQ_CST);
  while (!TryTake()) FutexWait(State(), 0, nullptr);
  __atomic_sub_fetch(Waiters(), 1u, __ATOMIC_SEQ_CST);
  return true;
}

bool NamedEvent::Wait(int timeLimitMs) {
  if (!mapping_.mapped()) return false;
  if (timeLimitMs < 0) return Wait();
  if (TryTake()) return true;
  std::int64_t deadline = NowMs() + timeLimitMs;
  bool taken = false;
  __atomic_add_fetch(Waiters(), 1u, __ATOMIC_SEQ_CST);
  while (!(taken = TryTake())) {
    std::int64_t left = deadline - NowMs();
    if (left <= 0) break;
    timespec relative{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    FutexWait(State(), 0, &relative);
  }
  __atomic_sub_fetch(Waiters(), 1u, __ATOMIC_SEQ_CST);
  return taken;
}

bool NamedEvent::Remove(const std::string& name) {
  return SharedMemoryMapping::Remove(SharedMemoryName(name));
}

}  // namespace tolvane
