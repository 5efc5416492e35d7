// What the core shows of the request in hand outside its own thread.
#include <set>

#include "common/programidentity.h"
#include "shell/tolvanecore.h"

namespace tolvane {

namespace {

// Requests from the coordinator waiting in Tolvane's queue, counted by
// serial (a text of several pieces is one request), through an area object
// of the counter's own: the request thread's is not shared between threads.
class WaitingRequests {
 public:
  WaitingRequests() : lister(ProgramName) {}
  int operator()(std::int32_t serialInHand) {
    if (!lister.IsAttached() && lister.Attach(MessageAreaName, Drovan) != 0) return -1;
    std::set<std::int32_t> serials;
    for (const QueuedMessage& entry : lister.ListQueue(Tolvane))
      if (entry.message.from == Drovan && entry.message.serial != serialInHand)
        serials.insert(entry.message.serial);
    return static_cast<int>(serials.size());
  }

 private:
  CMessageArea lister;
};

}  // namespace

void TolvaneCore::StartStatusPublishing() {
  if (publisher) return;
  StatusPublisher::WaitingCounter count;
  // Stand-alone, no request can wait.
  if (area.IsAttached()) {
    auto waiting = std::make_shared<WaitingRequests>();
    count = [waiting](std::int32_t serialInHand) { return (*waiting)(serialInHand); };
  }
  publisher = std::make_unique<StatusPublisher>(progress, std::move(count));
  publisher->Start(static_cast<std::int64_t>(pgmStartTime.tv_sec) * 1000 +
                   pgmStartTime.tv_nsec / 1000000);
}

void TolvaneCore::StopStatusPublishing() {
  if (publisher) publisher->Stop();
  publisher.reset();
}

RequestStatus TolvaneCore::CurrentStatus() const {
  if (!publisher) {
    RequestStatus status = progress.Snapshot();
    return status;
  }
  return publisher->Latest();
}

}  // namespace tolvane
