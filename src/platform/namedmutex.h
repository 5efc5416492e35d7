// The station's shared mutex: a process-shared, recursive and robust pthread
// mutex living in its own shared-memory object. A holder that dies leaves
// it abandoned; the next locker takes it over and counts it as acquired.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/privateapi.h"
#include "platform/namedobject.h"

namespace tolvane {

class YARROWBY_PRIVATE_API NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex called `name` (namespace prefix added here).
  // The first opener initialises it; false when it cannot be had.
  [[nodiscard]] bool Open(const std::string& name);
  bool IsOpen() const { return mapping_.mapped(); }

  // Waits without limit, or until the deadline of the thread's call
  // (NamedObjectCall) or else the one set here. An abandoned mutex counts
  // as acquired. False when the mutex is not open or
  // is beyond repair, or when the deadline passed (TimedOut() then says so).
  bool Lock();
  void Unlock();

  // Bounds every later Lock() of this object, for a caller that must not
  // wait forever (the coordinator tool): a holder that unmapped the mutex
  // before it ended leaves it locked for good, since the kernel can no
  // longer hand it on. A deadline already past still takes a free mutex.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // Whether the last Lock() under a deadline gave up.
  bool TimedOut() const { return timedOut_; }

  static bool Remove(const std::string& name);

 private:
  SharedMemoryMapping mapping_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timedOut_ = false;
};

// Holds a NamedMutex for one scope.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), held_(mutex.Lock()) {}
  ~NamedMutexLock() {
    if (held_) mutex_.Unlock();
  }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;
  bool held() const { return held_; }

 private:
  NamedMutex& mutex_;
  bool held_;
};

}  // namespace tolvane
