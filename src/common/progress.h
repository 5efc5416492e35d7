// How far the operation in hand has come. The network and file services
// report as they go; the shell keeps the one progress state of the request
// in hand and shows it (the window, the service manager's status, the
// station's status record). A report costs a few stores and never blocks,
// so it may be made for every block that moves; it may come from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane {

enum class ProgressUnit : std::uint8_t { Bytes, Files };

class ProgressReport {
 public:
  virtual ~ProgressReport() = default;
  // The work ahead: its unit and its size, -1 when it is not known (yet).
  // What is done starts at 0; a later Begin of the same operation replaces
  // the size (a transfer that learns it only once connected).
  virtual void Begin(ProgressUnit unit, std::int64_t total) = 0;
  // How much of it is done so far: the amount, not an increment, so that a
  // transfer that resumes reports where it stands.
  virtual void Done(std::int64_t done) = 0;
  // An attempt failed and the work is tried again: the retry's number, 1
  // for the first.
  virtual void Retrying(int retry) = 0;
};

namespace detail {
class NoProgress final : public ProgressReport {
 public:
  void Begin(ProgressUnit, std::int64_t) override {}
  void Done(std::int64_t) override {}
  void Retrying(int) override {}
};
inline NoProgress noProgress;
inline std::atomic<ProgressReport*> progressReport{&noProgress};
}  // namespace detail

// Where reports go: the shell's state, or one that keeps nothing.
inline ProgressReport& Progress() {
  return *detail::progressReport.load(std::memory_order_acquire);
}

// Set by the shell for the life of the process; nullptr keeps nothing again.
inline void SetProgressReport(ProgressReport* report) {
  detail::progressReport.store(report != nullptr ? report : &detail::noProgress,
                               std::memory_order_release);
}

}  // namespace tolvane
