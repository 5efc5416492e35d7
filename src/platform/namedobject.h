// Names of the station's named objects and the shared-memory objects that
// carry them. Every name is the optional prefix from YARROWBY_NAMESPACE
// followed by the system's own name, so that tests and second stations on
// one machine keep apart. Objects are created owner-only (0600).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// YARROWBY_NAMESPACE (empty when unset), read at every call.
std::string NamespacePrefix();
// Prefix + name, e.g. "SharedMemoryArea" or "t123_SharedMemoryArea".
std::string NamedObjectName(std::string_view name);
// The POSIX shared-memory name of a named object: "/" + NamedObjectName(name).
std::string SharedMemoryName(std::string_view name);

// A mapped POSIX shared-memory object. The mapping is released when the
// object goes; the shared-memory object itself stays until Remove.
class SharedMemoryMapping {
 public:
  enum class OpenResult { Ok, Exists, NotFound, OpenFailed, MapFailed };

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
  // halfway, so a later opener initialises again.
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
