#include "platform/namedmutex.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tolvane {

namespace {

constexpr std::uint32_t kReadyMark = 0x584D5459;  // written once the mutex is set up

struct SharedMutexBlock {
  std::uint32_t ready;
  std::uint32_t unused;
  pthread_mutex_t mutex;
};

bool InitialiseOnce(void* memory, void*) {
  auto* block = static_cast<SharedMutexBlock*>(memory);
  if (__atomic_load_n(&block->ready, __ATOMIC_ACQUIRE) == kReadyMark) return true;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&block->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (ok) __atomic_store_n(&block->ready, kReadyMark, __ATOMIC_RELEASE);
  return ok;
}

SharedMutexBlock* Block(const SharedMemoryMapping& mapping) {
  return static_cast<SharedMutexBlock*>(mapping.data());
}

}  // namespace

bool NamedMutex::Open(const std::string& name) {
  return mapping_.OpenOrCreate(SharedMemoryName(name), sizeof(SharedMutexBlock),
                               &InitialiseOnce) == SharedMemoryMapping::OpenResult::Ok;
}

bool NamedMutex::Lock() {
  if (!mapping_.mapped()) return false;
  // The deadline of the thread's call first; the object's own one is the
  // older form for a caller with one thread.
  const NamedObjectCall::Deadline callDeadline = NamedObjectCall::CurrentDeadline();
  const NamedObjectCall::Deadline deadline = callDeadline ? callDeadline : deadline_;
  int result = 0;
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, so the deadline needs no conversion.
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    timespec at{};
    at.tv_sec = static_cast<time_t>(since / 1000000000);
    at.tv_nsec = static_cast<long>(since % 1000000000);
    result = pthread_mutex_clocklock(&Block(mapping_)->mutex, CLOCK_MONOTONIC, &at);
    if (result == ETIMEDOUT && callDeadline) NamedObjectCall::NoteTimedOut();
    if (!callDeadline) timedOut_ = result == ETIMEDOUT;
  } else {
    result = pthread_mutex_lock(&Block(mapping_)->mutex);
  }
  if (result == EOWNERDEAD) {
    // Its holder died: the data it guarded is taken as it stands.
    pthread_mutex_consistent(&Block(mapping_)->mutex);
    return true;
  }
  return result == 0;
}

void NamedMutex::Unlock() {
  if (mapping_.mapped()) pthread_mutex_unlock(&Block(mapping_)->mutex);
}

bool NamedMutex::Remove(const std::string& name) {
  return SharedMemoryMapping::Remove(SharedMemoryName(name));
}

}  // namespace tolvane
