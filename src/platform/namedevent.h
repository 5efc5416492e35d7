// A named auto-reset event shared between processes: a 32-bit state word in
// its own shared-memory object, woken through a futex. One Set releases one
// wait; several Sets before a wait collapse into one. A process that dies
// while waiting leaves the event as it was.
#pragma once

#include <cstdint>
#include <string>

#include "common/privateapi.h"
#include "platform/namedobject.h"

namespace tolvane {

class YARROWBY_PRIVATE_API NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates or opens the event called `name` (namespace prefix added here);
  // a new event is not signalled.
  [[nodiscard]] bool Open(const std::string& name);
  bool IsOpen() const { return mapping_.mapped(); }

  void Set();
  // Waits until signalled and resets the event; false when not open.
  bool Wait();
  // As Wait, for at most `timeLimitMs` milliseconds; false when the time ran
  // out first (0 only tests and resets).
  bool Wait(int timeLimitMs);

  static bool Remove(const std::string& name);

 private:
  // Word 0: 1 while signalled. Word 1: how many are asleep on it.
  std::uint32_t* State() const { return static_cast<std::uint32_t*>(mapping_.data()); }
  std::uint32_t* Waiters() const { return State() + 1; }
  bool TryTake();
  SharedMemoryMapping mapping_;
};

}  // namespace tolvane
