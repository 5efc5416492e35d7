// libyarrowby for C++: the C interface of yarrowby.h in RAII handles, with
// std::string_view texts and std::chrono time limits. Header-only; no
// exception crosses it: every call gives a Code (or a Result holding one),
// as the C calls do.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yarrowby/yarrowby.h"

namespace yarrowby {

enum class Code : int {
  Ok = YARROWBY_OK,
  NoMessage = YARROWBY_NO_MESSAGE,
  Busy = YARROWBY_BUSY,
  NoArea = YARROWBY_NO_AREA,
  AreaExists = YARROWBY_AREA_EXISTS,
  CannotMap = YARROWBY_CANNOT_MAP,
  NoRoom = YARROWBY_NO_ROOM,
  BadProcess = YARROWBY_BAD_PROCESS,
  SameProcess = YARROWBY_SAME_PROCESS,
  Invalid = YARROWBY_INVALID,
  TextTooLong = YARROWBY_TEXT_TOO_LONG,
  TextBroken = YARROWBY_TEXT_BROKEN,
  SystemError = YARROWBY_SYSTEM_ERROR,
};

// The text of a code.
inline const char* Text(Code code) { return yarrowby_code_text(static_cast<int>(code)); }

// A time limit; Forever waits without one.
using Limit = std::chrono::milliseconds;
inline constexpr Limit Forever{-1};

namespace detail {
inline int Ms(Limit limit) {
  if (limit.count() < 0) return YARROWBY_FOREVER;
  return limit.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(limit.count());
}
inline Code ToCode(int code) { return static_cast<Code>(code); }
}  // namespace detail

// The 200-byte record with names for its parts. A new one has op 2 and
// everything else 0.
struct Message : yarrowby_message {
  Message() { yarrowby_message_init(this, 0, 0, 2); }
  Message(std::int32_t to, std::int32_t from, std::int32_t op) {
    yarrowby_message_init(this, to, from, op);
  }

  // 32-bit integer item i of `args` (0 to 39); 0 outside.
  std::int32_t ArgInt(std::size_t i) const {
    std::int32_t value = 0;
    if (i < YARROWBY_ARGS_SIZE / 4) std::memcpy(&value, args + 4 * i, 4);
    return value;
  }
  void SetArgInt(std::size_t i, std::int32_t value) {
    if (i < YARROWBY_ARGS_SIZE / 4) std::memcpy(args + 4 * i, &value, 4);
  }
  // The piece format of a text in several records.
  std::uint8_t PieceNumber() const { return args[0] & 0x7F; }
  bool IsLastPiece() const { return (args[0] & 0x80) != 0; }
  std::uint8_t PieceCode() const { return args[1]; }
  std::uint16_t PieceLength() const {
    return static_cast<std::uint16_t>(args[2] | (args[3] << 8));
  }
  // An acknowledgement is a request sent back with its flags; a completion
  // reply has both cleared.
  bool IsAcknowledgement() const { return wants_ack != 0 || wants_reply != 0; }
};
static_assert(sizeof(Message) == YARROWBY_MESSAGE_SIZE);

// A value or the code of why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(Code code) : code_(code) {}  // NOLINT: a failure converts implicitly
  Result(T value) : code_(Code::Ok), value_(std::move(value)) {}  // NOLINT
  bool ok() const { return code_ == Code::Ok; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  const char* text() const { return Text(code_); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Code code_;
  std::optional<T> value_;
};

// The names of processes and operations.
inline std::string ProcessName(std::int32_t identity) {
  char name[40];
  yarrowby_process_name(identity, name, sizeof name);
  return name;
}
inline const char* OpName(std::int32_t op) { return yarrowby_op_name(op); }
inline std::optional<std::int32_t> OpCode(const std::string& name) {
  const std::int32_t code = yarrowby_op_code(name.c_str());
  if (code < 0) return std::nullopt;
  return code;
}

// Answers taken for a serial.
struct Answers {
  unsigned taken = 0;  // YARROWBY_ACK and YARROWBY_REPLY bits
  Message ack;
  Message reply;
  bool HasAck() const { return (taken & YARROWBY_ACK) != 0; }
  bool HasReply() const { return (taken & YARROWBY_REPLY) != 0; }
};

// Filters of Take: a sender (YARROWBY_ANY_SENDER for all), a serial (0 for
// all) and operation codes (none for all).
struct Filter {
  std::int32_t sender = YARROWBY_ANY_SENDER;
  std::int32_t serial = 0;
  std::span<const std::int32_t> ops = {};
};

// An attached area; detached when it goes.
class Area {
 public:
  Area() = default;
  ~Area() { yarrowby_detach(area_); }
  Area(Area&& other) noexcept : area_(std::exchange(other.area_, nullptr)) {}
  Area& operator=(Area&& other) noexcept {
    if (this != &other) {
      yarrowby_detach(area_);
      area_ = std::exchange(other.area_, nullptr);
    }
    return *this;
  }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // The namespace: nullopt takes YARROWBY_NAMESPACE from the environment.
  [[nodiscard]] static Result<Area> Create(std::size_t size, Limit limit,
                                           std::optional<std::string_view> nameSpace = {}) {
    Area area;
    const std::string prefix(nameSpace.value_or(""));
    const int code = yarrowby_create(nameSpace ? prefix.c_str() : nullptr, size,
                                     detail::Ms(limit), &area.area_);
    if (code != YARROWBY_OK) return detail::ToCode(code);
    return area;
  }
  [[nodiscard]] static Result<Area> Attach(std::int32_t identity, Limit limit,
                                           std::optional<std::string_view> nameSpace = {}) {
    Area area;
    const std::string prefix(nameSpace.value_or(""));
    const int code = yarrowby_attach(nameSpace ? prefix.c_str() : nullptr, identity,
                                     detail::Ms(limit), &area.area_);
    if (code != YARROWBY_OK) return detail::ToCode(code);
    return area;
  }
  // Removes the area, its mutex and its events.
  [[nodiscard]] static Code Remove(std::optional<std::string_view> nameSpace = {}) {
    const std::string prefix(nameSpace.value_or(""));
    return detail::ToCode(yarrowby_remove(nameSpace ? prefix.c_str() : nullptr));
  }

  bool IsAttached() const { return area_ != nullptr; }
  std::int32_t Identity() const { return yarrowby_identity(area_); }
  std::size_t Size() const { return yarrowby_size(area_); }
  yarrowby_area* handle() const { return area_; }

  // A request with a new serial (written back into `message`).
  [[nodiscard]] Code Send(Message& message, Limit limit) {
    return detail::ToCode(yarrowby_queue(area_, &message, YARROWBY_NEW_SERIAL, detail::Ms(limit)));
  }
  // A request with a text in pieces of at most `pieceSize` bytes (0: 156).
  [[nodiscard]] Code SendText(Message& message, std::string_view text, Limit limit,
                              std::size_t pieceSize = 0, std::uint8_t pieceCode = 0) {
    return detail::ToCode(yarrowby_queue_text(area_, &message, text.data(), text.size(), pieceSize,
                                              pieceCode, detail::Ms(limit)));
  }
  // A record as it stands, serial and all (an answer made by hand).
  [[nodiscard]] Code Queue(Message& message, Limit limit) {
    return detail::ToCode(
        yarrowby_queue(area_, &message, YARROWBY_KEEP_SERIAL, detail::Ms(limit)));
  }
  [[nodiscard]] Code Acknowledge(const Message& request, Limit limit) {
    return detail::ToCode(yarrowby_answer(area_, &request, YARROWBY_ACK, 0, detail::Ms(limit)));
  }
  [[nodiscard]] Code Reply(const Message& request, std::int32_t result, Limit limit) {
    return detail::ToCode(
        yarrowby_answer(area_, &request, YARROWBY_REPLY, result, detail::Ms(limit)));
  }

  // The first record of the own queue that passes the filter, waiting
  // within the limit. Into `message`, so that a loop can reuse one record.
  [[nodiscard]] Code Take(const Filter& filter, Limit limit, Message& message) {
    return detail::ToCode(yarrowby_take(area_, filter.sender, filter.serial, filter.ops.data(),
                                        filter.ops.size(), detail::Ms(limit), &message));
  }
  [[nodiscard]] Result<Message> Take(const Filter& filter, Limit limit) {
    Message message;
    if (Code code = Take(filter, limit, message); code != Code::Ok) return code;
    return message;
  }
  // Waits on the own event: Ok when set, NoMessage when the time ran out.
  [[nodiscard]] Code Wait(Limit limit) {
    return detail::ToCode(yarrowby_wait(area_, detail::Ms(limit)));
  }
  // Gathers the text whose first piece is `first` into `buffer`; `length`
  // gets the bytes joined, also when the text is incomplete.
  [[nodiscard]] Code ReceiveText(Message& first, Limit limit, std::span<char> buffer,
                                 std::size_t& length, std::int32_t* argCount = nullptr,
                                 std::uint8_t* pieceCode = nullptr) {
    return detail::ToCode(yarrowby_receive_text(area_, &first, detail::Ms(limit), buffer.data(),
                                                buffer.size(), &length, argCount, pieceCode));
  }
  // The answers `wanted` (YARROWBY_ACK, YARROWBY_REPLY or both) of a serial;
  // `answers` holds what was taken, also when not all of it came.
  [[nodiscard]] Code WaitAnswers(std::int32_t serial, unsigned wanted, Limit limit,
                                 Answers& answers) {
    return detail::ToCode(yarrowby_wait_answers(area_, serial, wanted, detail::Ms(limit),
                                                &answers.ack, &answers.reply, &answers.taken));
  }
  // Takes the answers whose requester has ended; how many.
  [[nodiscard]] Result<std::size_t> Sweep(Limit limit) {
    std::size_t removed = 0;
    if (int code = yarrowby_sweep(area_, detail::Ms(limit), &removed); code != YARROWBY_OK)
      return detail::ToCode(code);
    return removed;
  }

  [[nodiscard]] Result<yarrowby_header> Header(Limit limit) {
    yarrowby_header header{};
    if (int code = yarrowby_read_header(area_, &header, detail::Ms(limit)); code != YARROWBY_OK)
      return detail::ToCode(code);
    return header;
  }
  [[nodiscard]] Result<std::vector<yarrowby_queued>> List(std::int32_t queue, Limit limit) {
    // Read again when the queue grew between the count and the copy.
    std::vector<yarrowby_queued> entries(16);
    for (;;) {
      std::size_t count = 0;
      const int code =
          yarrowby_list(area_, queue, entries.data(), entries.size(), &count, detail::Ms(limit));
      if (code != YARROWBY_OK) return detail::ToCode(code);
      if (count <= entries.size()) {
        entries.resize(count);
        return entries;
      }
      entries.resize(count);
    }
  }
  [[nodiscard]] Code SetCoordinatorWindow(std::int32_t window, Limit limit) {
    return detail::ToCode(yarrowby_set_coordinator_window(area_, window, detail::Ms(limit)));
  }

 private:
  yarrowby_area* area_ = nullptr;
};

// The coordinator's window endpoint; closed when it goes.
class Window {
 public:
  Window() = default;
  ~Window() { yarrowby_window_close(window_); }
  Window(Window&& other) noexcept : window_(std::exchange(other.window_, nullptr)) {}
  Window& operator=(Window&& other) noexcept {
    if (this != &other) {
      yarrowby_window_close(window_);
      window_ = std::exchange(other.window_, nullptr);
    }
    return *this;
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] static Result<Window> Open(std::int32_t number,
                                           std::optional<std::string_view> nameSpace = {}) {
    Window window;
    const std::string prefix(nameSpace.value_or(""));
    const int code = yarrowby_window_open(nameSpace ? prefix.c_str() : nullptr, number,
                                          &window.window_);
    if (code != YARROWBY_OK) return detail::ToCode(code);
    return window;
  }
  struct Datagram {
    std::int32_t message, firstParameter, secondParameter;
  };
  [[nodiscard]] Result<Datagram> Receive(Limit limit) {
    std::int32_t values[3];
    if (int code = yarrowby_window_receive(window_, detail::Ms(limit), values); code != YARROWBY_OK)
      return detail::ToCode(code);
    return Datagram{values[0], values[1], values[2]};
  }

 private:
  yarrowby_window* window_ = nullptr;
};

}  // namespace yarrowby
