// The shared-memory message area: one first-in-first-out queue of 200-byte
// records per station process, in one named shared-memory block, guarded by
// the station's shared mutex, each queue with a named auto-reset event that
// wakes its owner. The coordinator creates the area; the others attach.
//
// Everything read from the shared block is outside input: a link is only
// followed forward, to a slot in use, and never past its queue's tail, so no
// walk goes round; a taken slot is marked as such before anything else, so
// nothing that points at it later takes its message again; an append first
// mends any pointer aimed where it would land; the stores of every
// operation come in an order that a process killed between any two of them
// leaves mendable, and a compaction mends what can still be reached.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/privateapi.h"
#include "messaging/message.h"
#include "platform/namedevent.h"
#include "platform/namedmutex.h"
#include "platform/namedobject.h"
#include "platform/windowdatagram.h"

namespace tolvane {

inline constexpr const char* MessageAreaName = "SharedMemoryArea";
inline constexpr const char* MessageAreaMutexName = "SharedMemoryMutex";
// Event of each process identity 0 to 4.
inline constexpr const char* ProcessEventNames[ProcessCount] = {
    "EventDrovan", "EventLenwick", "EventSkarbo", "EventTolvane", "EventQuimber"};

inline constexpr std::size_t AllocationGranularity = 65536;
inline constexpr std::size_t MessageSlotSize = 204;  // link + record
inline constexpr std::int32_t FirstMessageSerial = 111;
inline constexpr std::int32_t NoSlot = -1;
// The coordinator's window message for "a message was queued for you".
inline constexpr std::int32_t MessageQueuedWindowMessage = 0x0502;  // WM_USER + 258

struct QueuePointers {
  std::int32_t queueHead;
  std::int32_t queueTail;
};

// The 68 bytes at the start of the area.
struct MessageAreaHeader {
  std::int32_t nextMessageSerial;
  QueuePointers queues[ProcessCount];
  std::int32_t startMsgs;
  std::int32_t nextFree;
  std::int32_t maxMsg;
  std::int32_t coordinatorWindow;
  std::uint8_t attached[ProcessCount];
  std::uint8_t padding[3];
};
static_assert(sizeof(MessageAreaHeader) == 68);
static_assert(offsetof(MessageAreaHeader, queues) == 4);
static_assert(offsetof(MessageAreaHeader, startMsgs) == 44);
static_assert(offsetof(MessageAreaHeader, nextFree) == 48);
static_assert(offsetof(MessageAreaHeader, maxMsg) == 52);
static_assert(offsetof(MessageAreaHeader, coordinatorWindow) == 56);
static_assert(offsetof(MessageAreaHeader, attached) == 60);
inline constexpr std::size_t MessageAreaHeaderSize = sizeof(MessageAreaHeader);

// One queued record as seen by a listing: where its slot lies and its link.
struct QueuedMessage {
  std::int32_t offset;
  std::int32_t link;
  CMessage message;
};

class YARROWBY_PRIVATE_API CMessageArea {
 public:
  // Opens (or creates) the station's mutex and the five events under their
  // names in the current namespace. `processName` is the owner's name.
  explicit CMessageArea(std::string processName);
  virtual ~CMessageArea();
  CMessageArea(const CMessageArea&) = delete;
  CMessageArea& operator=(const CMessageArea&) = delete;

  // The coordinator's: a new area of `size` bytes rounded up to 65536
  // (`name` gets the namespace prefix). 0 done; 1 the area exists already or
  // cannot be made; 2 it cannot be sized or mapped. Marks process 0 attached;
  // the queues are not set up until InitializeHeader.
  [[nodiscard]] int Create(std::size_t size, const std::string& name);
  // Attaches to an existing area as `processId` (1 to 4 mark their
  // `attached` byte; 0 attaches as the coordinator without marking).
  // 0 done; 1 the area cannot be opened; 2 it cannot be mapped or is too
  // small to hold the header.
  [[nodiscard]] int Attach(const std::string& name, std::int32_t processId);
  bool IsAttached() const { return area_.mapped(); }
  // Whether the mutex and the five events were had at construction.
  bool ObjectsOpen() const {
    for (const NamedEvent& event : events_)
      if (!event.IsOpen()) return false;
    return mutex_.IsOpen();
  }
  // Empties every queue, serials from 111, `nextFree` 0, `maxMsg` from the
  // mapping's size; keeps `coordinatorWindow` and `attached`.
  void InitializeHeader();

  // From any thread, for a process that is stopping: the waits for a
  // text's later pieces (ReceiveArguments) give up from now on.
  void InterruptWaits() { waitsInterrupted_.store(true, std::memory_order_relaxed); }
  bool WaitsInterrupted() const { return waitsInterrupted_.load(std::memory_order_relaxed); }

  // Appends `message` to the queue of `message.to` and wakes that process.
  // 0 queued; 1 sender or receiver outside 0 to 4, no room even after a
  // compaction, or not attached; 2 sender equals receiver. With
  // `assignSerial` the message gets the next serial (written back).
  [[nodiscard]] int Enqueue(CMessage& message, bool assignSerial);

  // Takes the first message of queue `queue` that passes the filters:
  // `senderFilter` AnySender (6) or one sender, `serialFilter` 0 or one
  // serial, `opArray` of `opCount` codes, where the single code 0 takes every
  // operation. When nothing is taken: false, and `message` gets `to` 6,
  // `from` 6 and `serial` 0 with its other fields left as they were.
  bool Dequeue(std::int32_t queue, CMessage& message);
  bool Dequeue(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
               CMessage& message);
  bool Dequeue(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
               std::int32_t op, CMessage& message);
  bool Dequeue(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
               std::int32_t opCount, const std::int32_t* opArray, CMessage& message);
  // Like Dequeue with a sender and a serial filter, but the first message
  // that passes them is taken only when `accept` agrees; one it refuses
  // stays queued where it is. In both cases of nothing taken `message` is
  // marked as by an empty Dequeue.
  enum class Taking { Taken, NoneFound, Refused };
  Taking DequeueIf(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
                   const std::function<bool(const CMessage&)>& accept, CMessage& message);

  // Rebuilds the message region now, as a full area does before giving up:
  // holes closed, every queue in its order, damage repaired, every receiver
  // of a queued message woken.
  void Compact();

  // The number that identifies this build, from its compile time.
  std::int32_t BuildStamp() const;
  // The stamp of a time stamp text "Mon Dec 16 12:31:43 2013"; 0 when the
  // text cannot be read.
  static std::int32_t BuildStamp(const char* timestampText);

  // Waits on the own process's event: without limit, or for at most
  // `timeLimitMs` milliseconds. True when it was set.
  bool WaitForMessage();
  bool WaitForMessage(int timeLimitMs);
  // Sets the event of a process (0 to 4).
  void WakeProcess(std::int32_t processId);

  // The identity given to Create (0) or Attach; -1 before.
  std::int32_t OwnId() const { return ownId_; }
  // The owner's process name and operating-system process id.
  const std::string& OwnName() const { return processName_; }
  std::int32_t OwnPid() const { return processId_; }

  // For the coordinator tool: past `deadline` an operation stops waiting
  // for the station's mutex and fails as when the mutex cannot be had
  // (Enqueue 1, Dequeue false), and LockTimedOut() says so. Without it
  // (Tolvane's case) the waits have no limit.
  void SetLockDeadline(std::chrono::steady_clock::time_point deadline) {
    mutex_.SetDeadline(deadline);
  }
  bool LockTimedOut() const { return mutex_.TimedOut(); }

  // For the coordinator tool and the tests: a copy of the header and of one
  // queue, taken under the mutex; the coordinator's window number.
  MessageAreaHeader HeaderCopy();
  std::vector<QueuedMessage> ListQueue(std::int32_t queue);
  void SetCoordinatorWindow(std::int32_t window);
  void SetAttached(std::int32_t processId, bool attached);
  std::size_t MappingSize() const { return area_.size(); }
  // The raw view (tests damage it on purpose).
  std::uint8_t* View() const { return static_cast<std::uint8_t*>(area_.data()); }
  // For the crash tests: called right after every single store into the
  // shared block, so that a test can stop a writer between any two.
  void SetStoreHook(std::function<void()> hook) { storeHook_ = std::move(hook); }

  // Removes the area, the mutex and the five events of the current namespace.
  static void RemoveNamedObjects(const std::string& name);

 private:
  MessageAreaHeader* Header() const { return static_cast<MessageAreaHeader*>(area_.data()); }
  std::uint8_t* Region() const { return View() + MessageAreaHeaderSize; }
  std::int64_t RegionSize() const;
  std::int32_t RawLink(std::int32_t offset) const;
  std::int64_t InUseEnd() const;
  std::int32_t FirstSlot(std::int32_t queue, std::int64_t end) const;
  struct WalkBounds {
    std::int64_t limit;  // the highest offset a sound link may hold
    std::int32_t tail;   // the tail when it is a slot in use, else -1
  };
  WalkBounds BoundsOf(std::int32_t queue, std::int64_t end) const;
  std::int32_t NextSlot(std::int32_t at, const WalkBounds& bounds) const;
  void WriteLink(std::int32_t offset, std::int32_t link);
  bool HasRoom() const;
  static bool LiesAhead(std::int32_t offset, std::int64_t end);
  bool CanAppendTo(std::int32_t queue) const;
  void MarkTaken(std::int32_t offset);
  void CutLink(std::int32_t offset);
  void Append(const CMessage& message);
  void CompactLocked(std::vector<std::int32_t>& wake);
  bool Take(std::int32_t queue, std::int32_t senderFilter, std::int32_t serialFilter,
            std::int32_t opCount, const std::int32_t* opArray,
            const std::function<bool(const CMessage&)>* accept, CMessage& message, bool& refused);
  // After each store into the shared block: the compiler keeps the stores
  // in program order, so a process killed between two leaves them as
  // written; then the crash tests' hook.
  void Stored() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (storeHook_) storeHook_();
  }
  void Wake(std::int32_t receiver, std::int32_t sender, std::int32_t window);
  void Trace(const char* what) const;

  SharedMemoryMapping area_;
  std::string areaName_;
  std::array<NamedEvent, ProcessCount> events_;
  NamedMutex mutex_;
  WindowPoster poster_;
  std::string creatorName_;
  std::int32_t creatorId_ = 0;
  std::string processName_;
  std::int32_t processId_ = 0;
  std::int32_t ownId_ = -1;
  bool trace_ = false;
  std::function<void()> storeHook_;
  std::atomic<bool> waitsInterrupted_{false};
};

}  // namespace tolvane
