// The station's shared mutex: a process-shared, recursive and robust pthread
// mutex living in its own shared-memory object. A holder that dies leaves
// it abandoned; the next locker takes it over and counts it as acquired.
#pragma once

#include <string>

#include "platform/namedobject.h"

namespace tolvane {

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex called `name` (namespace prefix added here).
  // The first opener initialises it; false when it cannot be had.
  [[nodiscard]] bool Open(const std::string& name);
  bool IsOpen() const { return mapping_.mapped(); }

  // Waits without limit. An abandoned mutex counts as acquired. False only
  // when the mutex is not open or is beyond repair.
  bool Lock();
  void Unlock();

  static bool Remove(const std::string& name);

 private:
  SharedMemoryMapping mapping_;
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
