// The guard that lets one Tolvane run per station. It is an abstract Unix
// socket bound under the station's namespace; the kernel releases the name
// when its holder ends, even by a crash, so a new copy may start at once.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr std::uint32_t ErrorAlreadyExists = 183;
inline constexpr const char* SingleInstanceName = "Tolvane_SingleInstanceChecker";

class CSingleInstanceChecker {
 public:
  // With openExisting false (Tolvane's use) the name is taken; with it true
  // the checker only looks whether someone holds the name. Either way the
  // outcome is kept in lastError right away.
  explicit CSingleInstanceChecker(const std::string& name, bool openExisting = false);
  ~CSingleInstanceChecker();
  CSingleInstanceChecker(const CSingleInstanceChecker&) = delete;
  CSingleInstanceChecker& operator=(const CSingleInstanceChecker&) = delete;

  // True when another process holds the name (lastError 183).
  [[nodiscard]] bool IsAnotherInstanceRunning() const { return lastError == ErrorAlreadyExists; }
  [[nodiscard]] std::uint32_t LastError() const { return lastError; }

 private:
  std::uint32_t lastError = 0;  // 0, 183, or the errno of a failed socket call
  int mutex = -1;               // the bound socket, -1 when none is held
};

}  // namespace tolvane
