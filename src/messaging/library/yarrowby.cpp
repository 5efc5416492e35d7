// The C interface of the message area: handles, codes and time limits over
// CMessageArea. Each call runs under a NamedObjectCall that carries the
// handle's namespace and the call's deadline on the calling thread, so
// that threads of one process each keep their own.
#include "yarrowby/yarrowby.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "messaging/receivearguments.h"
#include "messaging/sendarguments.h"
#include "platform/namedobject.h"
#include "platform/windowdatagram.h"

// Record() views the caller's record as a CMessage, and yarrowby_message_init copies a whole
// CMessage over it, so size and offsets must agree byte for byte. A field moved on one side only
// would otherwise go unnoticed and be read from the wrong place.
static_assert(sizeof(yarrowby_message) == tolvane::MessageSize);
static_assert(offsetof(yarrowby_message, to) == offsetof(tolvane::CMessage, to));
static_assert(offsetof(yarrowby_message, wants_ack) == offsetof(tolvane::CMessage, wantsAck));
static_assert(offsetof(yarrowby_message, arg_count) == offsetof(tolvane::CMessage, argCount));
static_assert(offsetof(yarrowby_message, args) == offsetof(tolvane::CMessage, args));
// yarrowby_read_header fills the caller's header with one memcpy of the whole structure, so both
// declarations must stay in step.
static_assert(sizeof(yarrowby_header) == tolvane::MessageAreaHeaderSize);
static_assert(offsetof(yarrowby_header, attached) ==
              offsetof(tolvane::MessageAreaHeader, attached));

struct yarrowby_area {
  // Each call on the handle hands the address of this string to a NamedObjectCall, so it must not
  // change or move while a call runs.
  std::string prefix;
  // Declared after prefix and therefore destroyed before it. Open sets it before a handle reaches
  // the caller, so the calls below use it unchecked.
  std::unique_ptr<tolvane::CMessageArea> area;
  // The queue that this handle takes from, and the sender of its answers. It is -1 until Open has
  // checked and stored the identity.
  std::int32_t identity = -1;
};

struct yarrowby_window {
  tolvane::WindowEndpoint endpoint;
};

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

// Applies to a namespace passed in by the caller; the one from the environment is not measured
// here.
constexpr std::size_t kNamespaceMax = 64;
// How often a waiter looks at its queue even without a wake-up: the event
// of an identity is shared by everyone who takes from its queue, and one
// of them may take the wake-up meant for another.
constexpr int kLookAgainMs = 50;

// Turns a time limit into a fixed point in time, so that the several waits of one call share one
// budget instead of each starting afresh. A negative limit means no deadline, and 0 gives one that
// has passed as soon as it is looked at.
NamedObjectCall::Deadline DeadlineOf(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Milliseconds left until the deadline (-1: none), never below 0.
int MsLeft(const NamedObjectCall::Deadline& deadline) {
  if (!deadline) return -1;
  // The cast cuts toward zero, so less than a full millisecond left counts as 0 and ends the
  // waiting loops.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The upper bound, 1073741824 ms or about 12 days, keeps the cast to int from overflowing.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Only identities that have a queue pass. AllProcesses (5) and NoProcess (6) are refused, although
// they have names.
bool ValidProcess(std::int32_t id) { return id >= 0 && id < ProcessCount; }

// The namespace given, or the environment's; false when it is unfit to be
// part of an object's name.
bool NamespaceFrom(const char* given, std::string& prefix) {
  if (!given) {
    prefix = NamespacePrefix();
    return true;
  }
  // The caller's text is stored before it is checked, so prefix must not be used after a false
  // result.
  prefix = given;
  return prefix.size() <= kNamespaceMax &&
         std::all_of(prefix.begin(), prefix.end(), [](char c) {
           // Explicit ranges rather than isalnum keep the answer independent of the locale. A
           // slash is refused, as are spaces and bytes outside ASCII.
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

// A view, not a copy: whatever is written through it lands directly in the caller's record.
CMessage& Record(yarrowby_message* message) { return *reinterpret_cast<CMessage*>(message); }
const CMessage& Record(const yarrowby_message* message) {
  return *reinterpret_cast<const CMessage*>(message);
}

// Runs one call of a handle: its namespace and deadline for this thread,
// and no exception out of the library.
template <class Body>
int Call(const yarrowby_area* area, int timeoutMs, Body&& body) {
  // The null check comes first because the next step already takes the address of the handle's
  // prefix.
  if (!area) return YARROWBY_INVALID;
  try {
    // Lives until the body has returned, so everything the body calls runs under this namespace
    // and deadline. The bodies ask TimedOut() themselves, while this object still exists, and turn
    // it into a code.
    NamedObjectCall call(&area->prefix, DeadlineOf(timeoutMs));
    return body();
  } catch (const std::bad_alloc&) {
    return YARROWBY_SYSTEM_ERROR;
  } catch (...) {
    return YARROWBY_SYSTEM_ERROR;
  }
}

// The mark of a request: who sent it, so that its answers can be told
// apart once that process has ended. Two bytes "YB", the process id, and
// the low 16 bits of the process's start time (which a reused id does not
// share). It lies in the record's first eight bytes, which carry no data
// for the receiver and come back in every answer, since an answer is a
// copy of its request.
constexpr std::uint8_t kMark0 = 'Y', kMark1 = 'B';

// The start time of a process in clock ticks, from /proc; nullopt when it
// no longer runs (a zombie has ended too).
std::optional<unsigned long long> StartTimeOf(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // The "e" closes the descriptor on exec, so a program started meanwhile by another thread does
  // not inherit it.
  std::FILE* file = std::fopen(path, "re");
  if (!file) return std::nullopt;
  char line[1024];
  // One byte is held back for the terminator written below.
  const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[got] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* at = std::strrchr(line, ')');
  if (!at) return std::nullopt;
  // Fields read with %* are skipped and not counted by sscanf, so a result of 2 means that both
  // the state and the start time were found.
  char state = 0;
  unsigned long long start = 0;
  // Fields 3 (state) and 22 (start time), counting from 1.
  if (std::sscanf(at + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                          "%*d %*d %llu",
                  &state, &start) != 2)
    return std::nullopt;
  // A zombie keeps its /proc entry until its parent collects it, so a readable file alone does not
  // prove that the process still runs.
  if (state == 'Z' || state == 'X') return std::nullopt;
  return start;
}

void MarkAsOurs(CMessage& request) {
  static const std::optional<unsigned long long> ownStart = StartTimeOf(getpid());
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  const std::uint32_t start = ownStart ? static_cast<std::uint32_t>(*ownStart & 0xFFFF) : 0;
  request.header[0] = kMark0;
  request.header[1] = kMark1;
  // The id is laid down lowest byte first, as SenderEnded reads it back: 4660 (0x1234) becomes 34
  // 12 00 00 in hexadecimal.
  for (int i = 0; i < 4; ++i) request.header[2 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  request.header[6] = static_cast<std::uint8_t>(start);
  request.header[7] = static_cast<std::uint8_t>(start >> 8);
}

// Whether a record carries the mark of a process that has ended.
bool SenderEnded(const CMessage& answer, std::map<pid_t, bool>& known) {
  // A record without the mark is never taken for an orphan, since nothing tells who sent it.
  if (answer.header[0] != kMark0 || answer.header[1] != kMark1) return false;
  std::uint32_t pid = 0;
  for (int i = 0; i < 4; ++i) pid |= static_cast<std::uint32_t>(answer.header[2 + i]) << (8 * i);
  // No process has id 0 here, and a larger value would turn negative in pid_t.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  const std::uint32_t start = answer.header[6] | (answer.header[7] << 8);
  const auto [entry, fresh] = known.try_emplace(static_cast<pid_t>(pid), false);
  if (fresh) {
    const std::optional<unsigned long long> running = StartTimeOf(static_cast<pid_t>(pid));
    // Ended means that nothing runs under the id, or that the id now belongs to a process with
    // another start time. A start of 70000 ticks is compared as 4464, its low 16 bits.
    entry->second = !running || (*running & 0xFFFF) != start;
  }
  return entry->second;
}

// The code of a wait that found nothing: the mutex, or nothing came.
int NothingCode() { return NamedObjectCall::TimedOut() ? YARROWBY_BUSY : YARROWBY_NO_MESSAGE; }

// Translates the results of both Enqueue and SendArguments. The timeout is asked before the result
// is interpreted, so that a call which never got its turn is reported as busy and not as a full
// area.
int EnqueueCode(int result) {
  if (result == 0) return YARROWBY_OK;
  if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
  return result == 2 ? YARROWBY_SAME_PROCESS : YARROWBY_NO_ROOM;
}

int CheckedIdentities(const CMessage& message) {
  // The range is checked before equality: a record with 9 in both fields is a bad process, not the
  // same process.
  if (!ValidProcess(message.to) || !ValidProcess(message.from)) return YARROWBY_BAD_PROCESS;
  if (message.to == message.from) return YARROWBY_SAME_PROCESS;
  return YARROWBY_OK;
}

// Opens the named objects and attaches; the area must exist (a missing
// one leaves no mutex or events behind).
int Open(const char* nameSpace, std::int32_t identity, int timeoutMs, bool create,
         std::size_t size, yarrowby_area** out) {
  if (!out) return YARROWBY_INVALID;
  *out = nullptr;
  // The caller's pointer is null by now and is set only by the last step, so a failed opening
  // leaves nothing to detach.
  if (!ValidProcess(identity)) return YARROWBY_BAD_PROCESS;
  auto handle = std::make_unique<yarrowby_area>();
  // The prefix has to be in place before Call, which hands its address to the NamedObjectCall. The
  // area itself is still null then, and Call does not touch it.
  if (!NamespaceFrom(nameSpace, handle->prefix)) return YARROWBY_INVALID;
  handle->identity = identity;
  return Call(handle.get(), timeoutMs, [&]() -> int {
    if (!create) {
      SharedMemoryMapping probe;
      // Only a region that is really absent is reported as a missing area; any other failure to
      // open it is a mapping error.
      switch (probe.OpenExisting(SharedMemoryName(MessageAreaName), 1)) {
        case SharedMemoryMapping::OpenResult::NotFound: return YARROWBY_NO_AREA;
        case SharedMemoryMapping::OpenResult::Ok: break;
        default: return YARROWBY_CANNOT_MAP;
      }
    }
    handle->area = std::make_unique<CMessageArea>(ProcessName(identity));
    // Asked before ObjectsOpen(), because objects not obtained in time would otherwise be reported
    // as refused by the system.
    if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    if (!handle->area->ObjectsOpen()) return YARROWBY_SYSTEM_ERROR;
    const int result = create ? handle->area->Create(size, MessageAreaName)
                              : handle->area->Attach(MessageAreaName, identity);
    // Result 1 has two meanings: from Create the area exists already, from Attach it is missing.
    // Attach can still find it missing after the probe, when another process removes it in
    // between.
    if (create && result == 1) return YARROWBY_AREA_EXISTS;
    if (result == 1) return YARROWBY_NO_AREA;
    if (result != 0) return YARROWBY_CANNOT_MAP;
    // Only the creator writes the header and clears the coordinator window. An attaching process
    // must leave both alone, since others may be using them.
    if (create) {
      handle->area->InitializeHeader();
      handle->area->SetCoordinatorWindow(0);
    }
    // The steps above may have run out of time without a result of their own, so the handle is
    // given out only after this last look.
    if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    *out = handle.release();
    return YARROWBY_OK;
  });
}

}  // namespace

extern "C" {

// The texts are literals: the caller neither frees them nor needs a handle to ask for them.
const char* yarrowby_code_text(int code) {
  switch (code) {
    case YARROWBY_OK: return "done";
    case YARROWBY_NO_MESSAGE: return "no message within the time limit";
    case YARROWBY_BUSY:
      return "the message area's mutex or a named object was not free within the time limit";
    case YARROWBY_NO_AREA: return "the message area does not exist";
    case YARROWBY_AREA_EXISTS: return "the message area exists already";
    case YARROWBY_CANNOT_MAP: return "the message area cannot be sized or mapped";
    case YARROWBY_NO_ROOM: return "no room in the message area";
    case YARROWBY_BAD_PROCESS: return "a process identity outside 0 to 4";
    case YARROWBY_SAME_PROCESS: return "sender and receiver are the same process";
    case YARROWBY_INVALID: return "an invalid argument";
    case YARROWBY_TEXT_TOO_LONG: return "the text is longer than its pieces or the buffer allow";
    case YARROWBY_TEXT_BROKEN: return "the text is broken by a record of another request";
    case YARROWBY_SYSTEM_ERROR: return "the system refused a named object or memory";
    default: return "unknown code";
  }
}

const char* yarrowby_version(void) { return YARROWBY_VERSION_TEXT; }

void yarrowby_message_init(yarrowby_message* message, int32_t to, int32_t from, int32_t op) {
  if (!message) return;
  // Starts from the defaults of CMessage, so flags, serial, result and arguments are zero whatever
  // the caller's memory held. The identities are not checked until the record is queued.
  CMessage record;
  record.to = to;
  record.from = from;
  record.op = op;
  std::memcpy(message, &record, sizeof record);
}

// OpName ignores its process argument, so the 0 has no effect.
const char* yarrowby_op_name(int32_t op) { return OpName(0, op); }

int32_t yarrowby_op_code(const char* name) {
  if (!name) return -1;
  // Building the std::string may throw for want of memory, and no exception may cross the C
  // interface. The caller sees -1, as for an unknown name.
  try {
    return OpCodeFromName(name);
  } catch (...) {
    return -1;
  }
}

size_t yarrowby_process_name(int32_t identity, char* buffer, size_t size) {
  try {
    const std::string name = ProcessName(identity);
    // The copy is cut to fit, but the full length is returned: "Drovan" in a buffer of 4 leaves
    // "Dro" and returns 6. A result not below size therefore means a cut name, and a null buffer
    // asks for the length alone.
    if (buffer && size > 0) std::snprintf(buffer, size, "%s", name.c_str());
    return name.size();
  } catch (...) {
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
  }
}

int32_t yarrowby_build_stamp(const char* timestamp_text) {
  return CMessageArea::BuildStamp(timestamp_text);
}

int yarrowby_create(const char* name_space, size_t size, int timeout_ms, yarrowby_area** area) {
  // The creator always holds the identity Drovan, so its handle takes from queue 0.
  return Open(name_space, Drovan, timeout_ms, true, size, area);
}

int yarrowby_attach(const char* name_space, int32_t identity, int timeout_ms,
                    yarrowby_area** area) {
  // The size is used only when creating, hence the 0.
  return Open(name_space, identity, timeout_ms, false, 0, area);
}

void yarrowby_detach(yarrowby_area* area) {
  if (!area) return;
  // Set up before the delete, so that the area is taken down under the handle's own namespace.
  // There is no deadline, as this function has no code to return.
  NamedObjectCall call(&area->prefix, std::nullopt);
  delete area;
}

int yarrowby_remove(const char* name_space) {
  std::string prefix;
  if (!NamespaceFrom(name_space, prefix)) return YARROWBY_INVALID;
  try {
    NamedObjectCall call(&prefix, std::nullopt);
    const bool existed = SharedMemoryMapping::Remove(SharedMemoryName(MessageAreaName));
    // Done even when no region was found, so that leftover named objects are cleared too. The code
    // returned speaks of the region alone.
    CMessageArea::RemoveNamedObjects(MessageAreaName);
    return existed ? YARROWBY_OK : YARROWBY_NO_AREA;
  } catch (...) {
    return YARROWBY_SYSTEM_ERROR;
  }
}

int32_t yarrowby_identity(const yarrowby_area* area) { return area ? area->identity : -1; }

size_t yarrowby_size(const yarrowby_area* area) { return area ? area->area->MappingSize() : 0; }

int yarrowby_queue(yarrowby_area* area, yarrowby_message* message, unsigned flags,
                   int timeout_ms) {
  if (!message) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    CMessage& record = Record(message);
    if (int checked = CheckedIdentities(record); checked != YARROWBY_OK) return checked;
    const bool newSerial = (flags & YARROWBY_NEW_SERIAL) != 0;
    // Only a new request gets this process's mark. A record queued without YARROWBY_NEW_SERIAL
    // keeps its first eight bytes, and with them the mark of whoever made the request.
    if (newSerial) MarkAsOurs(record);
    return EnqueueCode(area->area->Enqueue(record, newSerial));
  });
}

int yarrowby_queue_text(yarrowby_area* area, yarrowby_message* message, const void* text,
                        size_t length, size_t piece_size, unsigned piece_code, int timeout_ms) {
  // A null text is allowed when its length is 0. The piece code must fit the single byte it has in
  // the piece header.
  if (!message || (!text && length > 0) || piece_size > PieceDataCapacity || piece_code > 0xFF)
    return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    CMessage& record = Record(message);
    if (int checked = CheckedIdentities(record); checked != YARROWBY_OK) return checked;
    MarkAsOurs(record);
    std::int32_t serial = 0;
    const int result = SendArguments(
        *area->area, record,
        std::string_view(static_cast<const char*>(text ? text : ""), length),
        piece_size == 0 ? PieceDataCapacity : piece_size, static_cast<std::uint8_t>(piece_code),
        serial);
    // Handed back in the caller's record so that yarrowby_wait_answers can be asked for the
    // answers to this very request.
    record.serial = serial;
    return EnqueueCode(result);
  });
}

int yarrowby_take(yarrowby_area* area, int32_t sender, int32_t serial, const int32_t* ops,
                  size_t op_count, int timeout_ms, yarrowby_message* message) {
  // The upper limit on op_count keeps the conversion to a 32-bit count below from overflowing.
  if (!message || (op_count > 0 && !ops) || op_count > 0x7FFFFFFF) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    const std::int32_t anyOp = 0;
    // Without operation codes a list of one entry, 0, is passed, so Dequeue is never given an
    // empty list or a null pointer.
    const std::int32_t* list = op_count > 0 ? ops : &anyOp;
    const auto count = static_cast<std::int32_t>(op_count > 0 ? op_count : 1);
    const NamedObjectCall::Deadline deadline = NamedObjectCall::CurrentDeadline();
    for (;;) {
      // The queue is tried before the time is looked at, so a limit of 0 still makes one attempt.
      if (area->area->Dequeue(area->identity, sender, serial, count, list, Record(message)))
        return YARROWBY_OK;
      // Must come before the check of the time left: once the deadline has passed, both may hold,
      // and BUSY tells the caller that the queue could not be examined.
      if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
      const int left = MsLeft(deadline);
      if (left == 0) return YARROWBY_NO_MESSAGE;
      // The result is ignored because the queue is looked at again either way. With 120 ms left
      // and no wake-up, the waits are of about 50, 50 and 20 ms.
      area->area->WaitForMessage(left < 0 ? kLookAgainMs : std::min(left, kLookAgainMs));
    }
  });
}

int yarrowby_wait(yarrowby_area* area, int timeout_ms) {
  return Call(area, timeout_ms, [&] {
    // Takes nothing from the queue. Another taker may be quicker, so after YARROWBY_OK a take can
    // still come back empty.
    return area->area->WaitForMessage(timeout_ms < 0 ? -1 : timeout_ms) ? YARROWBY_OK
                                                                         : YARROWBY_NO_MESSAGE;
  });
}

int yarrowby_receive_text(yarrowby_area* area, yarrowby_message* message, int timeout_ms,
                          void* buffer, size_t size, size_t* length, int32_t* arg_count,
                          uint8_t* piece_code) {
  if (!message || !length || (!buffer && size > 0)) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    std::int32_t argCount = 0;
    std::uint8_t pieceCode = 0;
    // Without a limit the pieces are waited for as long as int allows.
    const std::chrono::milliseconds limit(timeout_ms < 0 ? 0x7FFFFFFF : timeout_ms);
    const int result = ReceiveArguments(*area->area, Record(message), limit, argCount, pieceCode,
                                        static_cast<char*>(buffer), size, *length);
    // Both outputs are written whatever the result, and hold 0 if ReceiveArguments did not set
    // them.
    if (arg_count) *arg_count = argCount;
    if (piece_code) *piece_code = pieceCode;
    switch (result) {
      case ArgumentsJoined: return YARROWBY_OK;
      // The time can run out on the mutex or on a piece that did not come; NothingCode tells the
      // two apart.
      case ArgumentsTimedOut: return NothingCode();
      case ArgumentsTooLong: return YARROWBY_TEXT_TOO_LONG;
      default: return YARROWBY_TEXT_BROKEN;
    }
  });
}

int yarrowby_answer(yarrowby_area* area, const yarrowby_message* request, unsigned kind,
                    int32_t result, int timeout_ms) {
  if (!request || (kind != YARROWBY_ACK && kind != YARROWBY_REPLY)) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    CMessage answer = Record(request);
    // The order matters: the requester must be copied to the receiver field before this process's
    // identity overwrites it.
    answer.to = answer.from;
    answer.from = area->identity;
    answer.result = result;
    // The two flags are what yarrowby_wait_answers goes by: an answer with either set is an
    // acknowledgement, one with neither is a reply. An acknowledgement keeps the request's flags,
    // so it is recognised only if the request had set one.
    if (kind == YARROWBY_REPLY) answer.wantsAck = answer.wantsReply = 0;
    if (int checked = CheckedIdentities(answer); checked != YARROWBY_OK) return checked;
    // No new serial is asked for, since the requester finds its answers by the serial of the
    // request.
    return EnqueueCode(area->area->Enqueue(answer, false));
  });
}

int yarrowby_wait_answers(yarrowby_area* area, int32_t serial, unsigned wanted, int timeout_ms,
                          yarrowby_message* ack, yarrowby_message* reply, unsigned* taken) {
  if (taken) *taken = 0;
  // Serial 0 is refused, and so are bits other than the two kinds. If wanted is 0, the call
  // returns at once with nothing taken.
  if (serial == 0 || (wanted & ~(YARROWBY_ACK | YARROWBY_REPLY)) != 0) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    const NamedObjectCall::Deadline deadline = NamedObjectCall::CurrentDeadline();
    unsigned got = 0;
    for (;;) {
      CMessage answer;
      // Stops taking once all wanted kinds have come, so later answers stay queued. An answer of a
      // kind not wanted is taken as well: when only the reply is wanted, an acknowledgement queued
      // before it is removed first and the loop goes on.
      while ((got & wanted) != wanted &&
             area->area->Dequeue(area->identity, AnySender, serial, answer)) {
        const bool isAck = answer.wantsAck || answer.wantsReply;
        got |= isAck ? YARROWBY_ACK : YARROWBY_REPLY;
        // With a null pointer the answer is still removed and counted in got, but its contents are
        // dropped.
        if (yarrowby_message* into = isAck ? ack : reply)
          std::memcpy(into, &answer, sizeof answer);
      }
      // Refreshed on each round, so that after BUSY or NO_MESSAGE the caller knows which answers
      // have already left the queue.
      if (taken) *taken = got;
      if ((got & wanted) == wanted) return YARROWBY_OK;
      if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
      const int left = MsLeft(deadline);
      if (left == 0) return YARROWBY_NO_MESSAGE;
      area->area->WaitForMessage(left < 0 ? kLookAgainMs : std::min(left, kLookAgainMs));
    }
  });
}

int yarrowby_sweep(yarrowby_area* area, int timeout_ms, size_t* removed) {
  if (removed) *removed = 0;
  return Call(area, timeout_ms, [&] {
    // A copy of the queue at one moment. Others may take or add records while the loop runs, so
    // each removal checks the record again.
    const std::vector<QueuedMessage> queue = area->area->ListQueue(area->identity);
    if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    std::map<pid_t, bool> ended;
    std::size_t count = 0;
    for (const QueuedMessage& entry : queue) {
      if (!SenderEnded(entry.message, ended)) continue;
      // Taken only when the first record of that sender and serial still
      // carries the ended sender's mark.
      const CMessage& orphan = entry.message;
      const auto sameMark = [&orphan](const CMessage& candidate) {
        // Compares all eight bytes: the two letters, the process id and the start time.
        return std::memcmp(candidate.header, orphan.header, sizeof orphan.header) == 0;
      };
      CMessage taken;
      // A request of several records has several entries in the list, and each entry removes at
      // most one record.
      if (area->area->DequeueIf(area->identity, orphan.from, orphan.serial, sameMark, taken) ==
          CMessageArea::Taking::Taken)
        ++count;
      // Gives up at the first timeout, but the records removed so far are still reported along
      // with YARROWBY_BUSY.
      if (NamedObjectCall::TimedOut()) break;
    }
    if (removed) *removed = count;
    return NamedObjectCall::TimedOut() ? YARROWBY_BUSY : YARROWBY_OK;
  });
}

int yarrowby_depths(yarrowby_area* area, int32_t depths[YARROWBY_PROCESS_COUNT],
                    int timeout_ms) {
  if (!depths) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    for (std::int32_t p = 0; p < ProcessCount; ++p) {
      // Each queue is listed on its own, so the depths need not belong to one and the same moment.
      depths[p] = static_cast<std::int32_t>(area->area->ListQueue(p).size());
      // After BUSY only the entries before p are meaningful.
      if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    }
    return YARROWBY_OK;
  });
}

int yarrowby_read_header(yarrowby_area* area, yarrowby_header* header, int timeout_ms) {
  if (!header) return YARROWBY_INVALID;
  return Call(area, timeout_ms, [&] {
    const MessageAreaHeader copy = area->area->HeaderCopy();
    // Checked before the copy, so the caller's header stays untouched when the mutex was not free.
    if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    std::memcpy(header, &copy, sizeof copy);
    return YARROWBY_OK;
  });
}

int yarrowby_list(yarrowby_area* area, int32_t queue, yarrowby_queued* entries, size_t capacity,
                  size_t* count, int timeout_ms) {
  if (!count || (!entries && capacity > 0)) return YARROWBY_INVALID;
  *count = 0;
  // Any identity with a queue may be listed, not just that of the handle, and nothing is removed.
  if (!ValidProcess(queue)) return YARROWBY_BAD_PROCESS;
  return Call(area, timeout_ms, [&] {
    const std::vector<QueuedMessage> list = area->area->ListQueue(queue);
    if (NamedObjectCall::TimedOut()) return YARROWBY_BUSY;
    // Fills no more than the caller has room for, while the count set below is the full length: 7
    // records with a capacity of 5 give 5 entries and a count of 7. A capacity of 0 asks for the
    // count alone.
    for (std::size_t i = 0; i < list.size() && i < capacity; ++i) {
      entries[i].offset = list[i].offset;
      entries[i].link = list[i].link;
      std::memcpy(&entries[i].message, &list[i].message, sizeof list[i].message);
    }
    *count = list.size();
    return YARROWBY_OK;
  });
}

int yarrowby_set_coordinator_window(yarrowby_area* area, int32_t window, int timeout_ms) {
  return Call(area, timeout_ms, [&] {
    area->area->SetCoordinatorWindow(window);
    return NamedObjectCall::TimedOut() ? YARROWBY_BUSY : YARROWBY_OK;
  });
}

int yarrowby_window_open(const char* name_space, int32_t window, yarrowby_window** endpoint) {
  if (!endpoint) return YARROWBY_INVALID;
  *endpoint = nullptr;
  std::string prefix;
  if (!NamespaceFrom(name_space, prefix)) return YARROWBY_INVALID;
  try {
    // There is no area handle here, so the namespace is set up just for the binding of the
    // endpoint.
    NamedObjectCall call(&prefix, std::nullopt);
    auto opened = std::make_unique<yarrowby_window>();
    // The unique_ptr still owns the endpoint at this point, so a failed binding frees it and the
    // caller's pointer stays null.
    if (!opened->endpoint.Bind(window)) return YARROWBY_SYSTEM_ERROR;
    *endpoint = opened.release();
    return YARROWBY_OK;
  } catch (...) {
    return YARROWBY_SYSTEM_ERROR;
  }
}

void yarrowby_window_close(yarrowby_window* endpoint) { delete endpoint; }

int yarrowby_window_receive(yarrowby_window* endpoint, int timeout_ms, int32_t datagram[3]) {
  if (!endpoint || !datagram) return YARROWBY_INVALID;
  // The limit goes straight to the endpoint, without a NamedObjectCall. When nothing comes, the
  // caller's array is left as it was.
  const std::optional<WindowDatagram> got = endpoint->endpoint.Receive(timeout_ms);
  if (!got) return YARROWBY_NO_MESSAGE;
  datagram[0] = got->message;
  datagram[1] = got->firstParameter;
  datagram[2] = got->secondParameter;
  return YARROWBY_OK;
}

}  // extern "C"
