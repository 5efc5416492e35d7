// Shows the progress state outside the request thread, a few times a
// second: the view with its rate and time left for the window, the
// station's status record for other processes, and the summary as the
// service manager's STATUS= line, at most once a second and only when it
// changed. All of it runs on a thread of its own, so the work never waits
// for a reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/requestprogress.h"
#include "status/statusrecord.h"

namespace tolvane {

class StatusPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds TickInterval{250};
  static constexpr std::chrono::milliseconds StatusInterval{1000};
  static constexpr std::chrono::milliseconds WaitingInterval{1000};

  // Requests waiting in Tolvane's queue besides the one of `serialInHand`
  // (0: none in hand); -1 when not known. Called at most once a second.
  using WaitingCounter = std::function<int(std::int32_t serialInHand)>;
  // Where the STATUS= line goes; NotifyServiceStatus by default.
  using StatusSink = std::function<void(std::string_view)>;

  StatusPublisher(RequestProgress& progress, WaitingCounter countWaiting, StatusSink sink = {});
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Opens the status record and starts publishing; `startedAtMs` is
  // Tolvane's start, ms since 1970 UTC.
  void Start(std::int64_t startedAtMs);
  // Stops publishing and removes the record.
  void Stop();

  // The latest view, rate and waiting requests included, and its summary.
  RequestStatus Latest() const;
  std::string LatestSummary() const;

  // One round: the view, the record, and the STATUS= line when due. The
  // publisher's thread calls it; tests call it with times of their own.
  void Publish(Clock::time_point now);

 private:
  void Run();

  RequestProgress& progress;
  WaitingCounter countWaiting;
  StatusSink sink;
  StatusRecordWriter record;
  ProgressRate rate;

  // The publishing round's own.
  std::int32_t waiting = -1;
  Clock::time_point waitingCountedAt{};
  bool waitingCounted = false;
  std::string sentSummary;
  Clock::time_point sentAt{};
  bool sent = false;

  mutable std::mutex latestLock;
  RequestStatus latest;
  std::string latestSummary = "idle";

  std::mutex runLock;
  std::condition_variable stopChanged;
  bool stopping = false;
  std::thread thread;
};

}  // namespace tolvane
