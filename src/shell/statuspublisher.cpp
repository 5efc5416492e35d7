/*
 * Publishes the request's progress in rounds on a thread of its own. Each round takes a snapshot,
 * adds the rate and the waiting count, writes the record, stores the view for Latest and
 * LatestSummary, and passes a changed summary to the sink. `latestLock` guards the stored view and
 * `runLock` the stop flag; the round's other fields have no lock, so rounds must not overlap.
 */
#include "shell/statuspublisher.h"

#include "platform/servicemanager.h"

namespace tolvane {

StatusPublisher::StatusPublisher(RequestProgress& progress, WaitingCounter countWaiting,
                                 StatusSink sink)
    : progress(progress),
      countWaiting(std::move(countWaiting)),
      sink(sink ? std::move(sink) : StatusSink(NotifyServiceStatus)) {}

StatusPublisher::~StatusPublisher() {
  Stop();
}

void StatusPublisher::Start(std::int64_t startedAtMs) {
  if (thread.joinable()) return;
  // Without a record the window and the service manager still get theirs.
  (void)record.Open(startedAtMs);
  {
    std::lock_guard<std::mutex> guard(runLock);
    stopping = false;
  }
  // The first round runs on the caller's thread before the new one exists, so a view is ready when
  // Start returns and the two cannot overlap.
  Publish(Clock::now());
  thread = std::thread([this] { Run(); });
}

void StatusPublisher::Stop() {
  {
    std::lock_guard<std::mutex> guard(runLock);
    stopping = true;
  }
  stopChanged.notify_all();
  if (thread.joinable()) thread.join();
  // Removed only after the join, as a round still running could write to it.
  record.Remove();
}

void StatusPublisher::Run() {
  std::unique_lock<std::mutex> guard(runLock);
  // The wait ends early when Stop sets the flag; otherwise each timeout leads to one round.
  while (!stopChanged.wait_for(guard, TickInterval, [this] { return stopping; })) {
    // Released during the round, so that Stop can set its flag meanwhile.
    guard.unlock();
    Publish(Clock::now());
    guard.lock();
  }
}

RequestStatus StatusPublisher::Latest() const {
  std::lock_guard<std::mutex> guard(latestLock);
  return latest;
}

std::string StatusPublisher::LatestSummary() const {
  std::lock_guard<std::mutex> guard(latestLock);
  return latestSummary;
}

void StatusPublisher::Publish(Clock::time_point now) {
  RequestStatus status = progress.Snapshot();
  rate.Update(status, progress.Generation(), now);
  // The queue is looked at under the area's mutex, which the station's
  // processes share: once a second is enough.
  if (countWaiting && (!waitingCounted || now - waitingCountedAt >= WaitingInterval)) {
    // Between counts the last value is shown again; serial 0 says that no request is in hand.
    waiting = countWaiting(status.working ? status.serial : 0);
    waitingCounted = true;
    waitingCountedAt = now;
  }
  status.waiting = waiting;
  std::string summary = StatusSummary(status);
  if (record.IsOpen()) record.Write(status, progress.Counters(), summary, StatusTimeNow());
  {
    std::lock_guard<std::mutex> guard(latestLock);
    latest = status;
    latestSummary = summary;
  }
  // A change that comes too early is not lost, because it is compared with what was last sent: 300
  // ms after a send it is held back, and a later round sends it once 1000 ms have passed, if it
  // still differs.
  if (summary != sentSummary && (!sent || now - sentAt >= StatusInterval)) {
    sink(summary);
    sentSummary = summary;
    sentAt = now;
    sent = true;
  }
}

}  // namespace tolvane
