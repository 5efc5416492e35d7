// Names of the station's named objects and the shared-memory objects that
// carry them. Every name is the optional prefix from YARROWBY_NAMESPACE
// followed by the system's own name, so that tests and second stations on
// one machine keep apart. Objects are created owner-only (0600).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/privateapi.h"

namespace tolvane {

// The namespace and the time limit of one call into the message area, for
// the calling thread only: the station library sets them around each of its
// calls, so that threads of one process can work in different namespaces
// and under different limits at once. Outside such a call the namespace
// comes from YARROWBY_NAMESPACE and the waits have no limit.
class YARROWBY_PRIVATE_API NamedObjectCall {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // `prefix` (nullptr: from the environment) must outlive the call.
  NamedObjectCall(const std::string* prefix, Deadline deadline);
  ~NamedObjectCall();
  NamedObjectCall(const NamedObjectCall&) = delete;
  NamedObjectCall& operator=(const NamedObjectCall&) = delete;

  // The deadline of the calling thread's call, if it has one.
  static Deadline CurrentDeadline();
  // Said by a wait that gave up at the deadline; read by the caller after.
  static void NoteTimedOut();
  static bool TimedOut();

 private:
  const std::string* previousPrefix_;
  Deadline previousDeadline_;
  bool previousTimedOut_;
};

// The prefix of the calling thread's call, else YARROWBY_NAMESPACE (empty
// when unset), read at every call.
YARROWBY_PRIVATE_API std::string NamespacePrefix();
// Prefix + name, e.g. "SharedMemoryArea" or "t123_SharedMemoryArea".
YARROWBY_PRIVATE_API std::string NamedObjectName(std::string_view name);
// The POSIX shared-memory name of a named object: "/" + NamedObjectName(name).
YARROWBY_PRIVATE_API std::string SharedMemoryName(std::string_view name);

// A mapped POSIX shared-memory object. The mapping is released when the
// object goes; the shared-memory object itself stays until Remove.
class YARROWBY_PRIVATE_API SharedMemoryMapping {
 public:
  enum class OpenResult { Ok, Exists, NotFound, OpenFailed, MapFailed, TimedOut };

  SharedMemoryMapping() = default;
  ~SharedMemoryMapping();
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;

  // A new object of `size` bytes (zero-filled); Exists when the name is taken.
  [[nodiscard]] OpenResult CreateNew(const std::string& shmName, std::size_t size);
  // An existing object, mapped whole; MapFailed when it is smaller than
  // `minimumSize`.
  [[nodiscard]] OpenResult OpenExisting(const std::string& shmName, std::size_t minimumSize);
  // Creates or opens an object and grows it to at least `size` bytes. When
  // `initialise` is given it runs under an exclusive file lock on the object
  // the first time the object is found uninitialised (the caller's callback
  // decides that from the memory); the lock goes with a process that dies
  // halfway, so a later opener initialises again. The wait for the lock
  // ends at the call's deadline (TimedOut).
  using Initialiser = bool (*)(void* memory, void* context);
  [[nodiscard]] OpenResult OpenOrCreate(const std::string& shmName, std::size_t size,
                                        Initialiser initialise = nullptr,
                                        void* context = nullptr);

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool mapped() const { return data_ != nullptr; }

  // Removes a shared-memory object by name; true when it existed.
  static bool Remove(const std::string& shmName);

 private:
  void Release();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tolvane
