// yarrowby: the station's coordinator tool. It creates and removes the
// message area, shows what is in it, queues requests for a process and
// waits for their answers, and listens on the coordinator's queue.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/programidentity.h"
#include "yarrowby/yarrowby.hpp"
#include "tolvanestatus.h"

namespace tolvane {
namespace {

using yarrowby::Area;
using yarrowby::Code;
using yarrowby::Message;
using std::chrono::seconds;

// The identities come from the C header as preprocessor names or enumerators; these typed copies
// give the tool one std::int32_t form for loops, array sizes and the defaults in SendOptions.
constexpr std::int32_t Drovan = YARROWBY_DROVAN;
constexpr std::int32_t Tolvane = YARROWBY_TOLVANE;
constexpr std::int32_t NoProcess = YARROWBY_NO_PROCESS;
constexpr std::int32_t ProcessCount = YARROWBY_PROCESS_COUNT;
// Seconds. It also bounds the two waits in Create, which has no option to change it, and a send
// with --no-wait.
constexpr int kDefaultTimeoutSeconds = 60;

// Zero also serves as the "options parsed" result of ParseTimeout and ParseSend, so a caller hands
// on any other value as its own exit status.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The limits in this text are typed in by hand: 60 seconds, 1 to 156 bytes per piece, 65536 bytes.
// They must be changed together with kDefaultTimeoutSeconds, YARROWBY_PIECE_DATA_SIZE and the
// default in Create, since nothing ties them together.
const char* const kHelp =
    "Usage: yarrowby COMMAND [OPTIONS]\n"
    "The station's coordinator tool (process 0, Drovan, unless told otherwise).\n"
    "Named objects carry the prefix in YARROWBY_NAMESPACE (empty by default).\n"
    "\n"
    "Commands:\n"
    "  create [--size BYTES]   create the message area (default 65536 bytes, rounded\n"
    "                          up to 65536), set up its header, mark the coordinator\n"
    "                          attached; the area stays after the tool ends\n"
    "  remove                  remove the area, its mutex and the five events\n"
    "  status [--json] [--timeout S]\n"
    "                          show the header, who is attached, every queue, and\n"
    "                          Tolvane's request in hand with its progress and its\n"
    "                          counters since start; --json: the queues, the request\n"
    "                          and the counters as JSON, for monitoring scripts\n"
    "  send OP [options]       queue a request and wait for the answers asked for\n"
    "      OP                  operation name (\"SendFile\", any letter case) or code\n"
    "      --to PROCESS        receiver, a name or an identity (default Tolvane)\n"
    "      --from ID           sender, a name or an identity (default 0, Drovan)\n"
    "      --ack               ask for an acknowledgement\n"
    "      --reply             ask for a completion reply\n"
    "      --arg TEXT          an argument text; repeat for more; each travels with\n"
    "                          its NUL byte, in pieces of one serial\n"
    "      --arg-count N       argCount of every record (default: number of --arg)\n"
    "      --piece-code B      pieceCode byte of every piece (default 0)\n"
    "      --piece-size N      data bytes per piece, 1 to 156 (default 156)\n"
    "      --timeout SECONDS   how long the whole exchange may take: the waits for\n"
    "                          the area's mutex and named objects and for the\n"
    "                          answers (default 60)\n"
    "      --no-wait           queue and end without waiting for answers (the\n"
    "                          default 60 seconds still bound the mutex)\n"
    "    Prints \"ack serial=S result=R\" and \"reply serial=S result=R argCount=N\n"
    "    args=i0,i1,...\"; exit 0 when everything asked for arrived. Answers that\n"
    "    senders which have ended left in the sender's queue are removed first.\n"
    "  sweep [--timeout S]     remove the answers that senders which have ended left\n"
    "                          in the coordinator's queue (those of live ones stay)\n"
    "  listen [--timeout S]    print every message that reaches the coordinator's\n"
    "                          queue and every window datagram, until interrupted;\n"
    "                          ends when the area's mutex stays taken that long\n"
    "  Every command gives up on an area whose mutex or named objects are not free\n"
    "  within its time-out (default 60 seconds).\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "\n"
    "Exit status: 0 done, 1 failed or timed out, 2 wrong usage.\n";

// Returns the exit status so that a caller can report and leave in one statement. The text goes to
// stderr, which keeps stdout for results that scripts read.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "yarrowby: %s\nTry 'yarrowby --help'.\n", problem.c_str());
  return kExitUsage;
}

// Takes the whole text or nothing: trailing characters, a value out of long long's range and one
// outside low to high are refused, and value is then left as it was. Base 0 lets the prefix choose
// the notation, so "0x10" is 16 and "010" is 8.
bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
  // strtoll would turn an empty text into 0 with end at the terminator, which the check below
  // could not tell from a real number.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would make
  // a good number look bad.
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// The length test comes first because std::equal with three iterators reads as many characters
// from b as a has.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // tolower is defined only for EOF and unsigned char values; a plain char above 127 may be
  // negative, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A process name ("Tolvane", any case) or a number.
std::optional<std::int32_t> ParseProcess(const std::string& text) {
  // The upper bound is inclusive, so the name given for NoProcess is accepted as well. Names are
  // tried before numbers.
  for (std::int32_t id = 0; id <= NoProcess; ++id)
    if (EqualIgnoringCase(text, yarrowby::ProcessName(id))) return id;
  long long value;
  // Any 32-bit number passes here, even one that names no process. ParseSend limits --from to
  // processes with a queue, while --to goes on to the area as given.
  if (ParseInt(text, INT32_MIN, INT32_MAX, value)) return static_cast<std::int32_t>(value);
  return std::nullopt;
}

std::optional<std::int32_t> ParseOp(const std::string& text) {
  // A known name wins; anything else must be a number, which lets a request carry a code that has
  // no name.
  if (std::optional<std::int32_t> code = yarrowby::OpCode(text)) return code;
  long long value;
  if (ParseInt(text, INT32_MIN, INT32_MAX, value)) return static_cast<std::int32_t>(value);
  return std::nullopt;
}

// --timeout SECONDS, the one option of status, sweep and listen.
int ParseTimeout(const std::vector<std::string>& args, const char* command, int& seconds) {
  // Set before parsing, so the default holds when the option is absent. If the option is repeated,
  // the last value counts.
  seconds = kDefaultTimeoutSeconds;
  for (std::size_t i = 0; i < args.size(); ++i) {
    long long value;
    // A "--timeout" at the end without a value fails this test and gets the same usage message as
    // an unknown option.
    if (args[i] == "--timeout" && i + 1 < args.size() && ParseInt(args[i + 1], 0, 86400, value)) {
      seconds = static_cast<int>(value);
      ++i;
    } else {
      return Usage(std::string(command) + " takes only --timeout SECONDS (0 to 86400)");
    }
  }
  return kExitOk;
}

// Joins the integer arguments with commas, so two arguments 7 and 9 give "7,9" and a count of zero
// gives an empty text.
std::string ArgIntsText(const Message& message) {
  std::string text;
  // arg_count is whatever the sender wrote, and --arg-count accepts any 32-bit number. The clamp
  // keeps the loop inside the argument bytes: -3 prints nothing, and a huge count stops at the
  // last whole integer of the area.
  std::int32_t count = std::clamp<std::int32_t>(message.arg_count, 0, YARROWBY_ARGS_SIZE / 4);
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(message.ArgInt(static_cast<std::size_t>(i)));
  }
  return text;
}

// Shared by status and listen, so a message looks the same in both. A line longer than 319
// characters is cut, since snprintf keeps the last byte for the terminator.
std::string MessageLine(const Message& message) {
  char line[320];
  std::snprintf(line, sizeof line,
                "to=%s from=%s serial=%d op=%s(%d) ack=%d reply=%d result=%d argCount=%d",
                yarrowby::ProcessName(message.to).c_str(),
                yarrowby::ProcessName(message.from).c_str(), message.serial,
                yarrowby::OpName(message.op), message.op, message.wants_ack, message.wants_reply,
                message.result, message.arg_count);
  return line;
}

// Why the area could not be had in time, and what that left behind.
void ReportBusy(int timeoutSeconds, const std::string& outcome) {
  std::fprintf(stderr,
               "yarrowby: timed out waiting for the message area's mutex after %d s: it or one "
               "of the area's named objects is not free (a process holds it, or ended holding "
               "it where the system cannot release it); %s\n",
               timeoutSeconds, outcome.c_str());
}

// Attaches as `identity` within the time-out; reports why not.
std::optional<Area> AttachArea(std::int32_t identity, int timeoutSeconds) {
  // Here seconds is the chrono type. Inside ParseTimeout the same name is the int parameter, which
  // hides it.
  yarrowby::Result<Area> area = Area::Attach(identity, seconds(timeoutSeconds));
  // The area is moved out of the result, so the caller's optional becomes its holder and the local
  // result must not be used again.
  if (area) return std::move(*area);
  if (area.code() == Code::NoArea)
    std::fprintf(stderr, "yarrowby: the message area does not exist (yarrowby create)\n");
  else if (area.code() == Code::Busy)
    ReportBusy(timeoutSeconds, "nothing was done");
  else
    std::fprintf(stderr, "yarrowby: the message area cannot be attached: %s\n", area.text());
  return std::nullopt;
}

// Used for display only. An unset variable counts as an empty prefix, because building a
// std::string from a null pointer is undefined.
std::string AreaName() {
  const char* prefix = std::getenv("YARROWBY_NAMESPACE");
  return std::string(prefix ? prefix : "") + "SharedMemoryArea";
}

// Unlike the commands that work on an existing area, this does not go through AttachArea;
// Area::Create yields the area itself.
int Create(const std::vector<std::string>& args) {
  long long size = 65536;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      // The index moves on to the value here, so the loop's own increment then steps past both
      // words.
      if (!ParseInt(args[++i], 1, 0x40000000, size)) return Usage("--size wants 1 to 1073741824");
    } else {
      return Usage("create: unknown option " + args[i]);
    }
  }
  yarrowby::Result<Area> area =
      Area::Create(static_cast<std::size_t>(size), seconds(kDefaultTimeoutSeconds));
  // Tested before the general failure so that this case gets its own message.
  if (area.code() == Code::AreaExists) {
    std::fprintf(stderr, "yarrowby: the message area exists already or cannot be made\n");
    return kExitFailed;
  }
  if (!area) {
    std::fprintf(stderr, "yarrowby: the message area cannot be made: %s\n", area.text());
    return kExitFailed;
  }
  // Needed only for the slot count in the line below. The area exists by now, so a failed read
  // prints 0 slots and the command still succeeds.
  yarrowby::Result<yarrowby_header> header = area->Header(seconds(kDefaultTimeoutSeconds));
  std::printf("created %s: %zu bytes, %d slots\n", AreaName().c_str(), area->Size(),
              header ? header->max_msg / 204 : 0);
  return kExitOk;
}

// Ends with 0 whether or not there was an area, so a script can run it before create without
// checking first. Only the printed line differs.
int Remove(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage("remove takes no options");
  const bool existed = Area::Remove() == Code::Ok;
  std::printf(existed ? "removed the message area and its named objects\n"
                      : "no message area; removed its named objects\n");
  return kExitOk;
}

int Status(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool json = false;
  // --json is picked out wherever it stands, and the rest goes to ParseTimeout, which refuses
  // anything but --timeout.
  for (const std::string& arg : args) {
    if (arg == "--json")
      json = true;
    else
      rest.push_back(arg);
  }
  int timeoutSeconds;
  if (int usage = ParseTimeout(rest, "status", timeoutSeconds); usage != kExitOk) return usage;
  std::optional<Area> area = AttachArea(Drovan, timeoutSeconds);
  if (!area) return kExitFailed;
  // One deadline for the header and all the queues together, so that five slow reads cannot each
  // use the full time-out. It starts once the area is attached.
  const auto deadline = std::chrono::steady_clock::now() + seconds(timeoutSeconds);
  const auto left = [&] {
    // Never below zero: with 5 seconds allowed and 7 gone, the next call gets 0, not -2 seconds.
    return std::max(yarrowby::Limit(0), std::chrono::duration_cast<yarrowby::Limit>(
                                            deadline - std::chrono::steady_clock::now()));
  };
  yarrowby::Result<yarrowby_header> header = area->Header(left());
  if (!header) {
    ReportBusy(timeoutSeconds, "nothing was shown");
    return kExitFailed;
  }
  if (json) {
    // All depths are collected before anything is printed. A busy area halfway therefore leaves
    // stdout empty instead of giving a monitoring script half an object.
    std::int32_t depths[ProcessCount];
    for (std::int32_t p = 0; p < ProcessCount; ++p) {
      yarrowby::Result<std::vector<yarrowby_queued>> queue = area->List(p, left());
      if (!queue) {
        ReportBusy(timeoutSeconds, "nothing was shown");
        return kExitFailed;
      }
      depths[p] = static_cast<std::int32_t>(queue->size());
    }
    PrintStatusJson(*header, depths);
    return kExitOk;
  }
  std::printf("area %s: %zu bytes\n", AreaName().c_str(), area->Size());
  std::printf("nextMessageSerial=%d startMsgs=%d nextFree=%d maxMsg=%d coordinatorWindow=%d\n",
              header->next_message_serial, header->start_msgs, header->next_free,
              header->max_msg, header->coordinator_window);
  std::printf("attached:");
  for (std::int32_t p = 0; p < ProcessCount; ++p)
    std::printf(" %s=%d", yarrowby::ProcessName(p).c_str(), header->attached[p]);
  std::printf("\n");
  for (std::int32_t p = 0; p < ProcessCount; ++p) {
    // Here each queue is printed as soon as it is read, so a time-out keeps what was shown already
    // and the report names the first queue that is missing.
    yarrowby::Result<std::vector<yarrowby_queued>> queue = area->List(p, left());
    if (!queue) {
      ReportBusy(timeoutSeconds, "the queues from " + yarrowby::ProcessName(p) + " on are not shown");
      return kExitFailed;
    }
    // Head and tail come from the header read earlier, the count from the list read just now. The
    // two can disagree if a message was queued or taken in between.
    std::printf("queue %s: head=%d tail=%d, %zu message%s\n", yarrowby::ProcessName(p).c_str(),
                header->queue_head_tail[p][0], header->queue_head_tail[p][1], queue->size(),
                queue->size() == 1 ? "" : "s");
    for (const yarrowby_queued& entry : *queue)
      std::printf("  @%d %s\n", entry.offset,
                  MessageLine(static_cast<const Message&>(entry.message)).c_str());
  }
  PrintTolvaneStatus();
  return kExitOk;
}

int Sweep(const std::vector<std::string>& args) {
  int timeoutSeconds;
  if (int usage = ParseTimeout(args, "sweep", timeoutSeconds); usage != kExitOk) return usage;
  std::optional<Area> area = AttachArea(Drovan, timeoutSeconds);
  if (!area) return kExitFailed;
  // The time-out is given afresh here, after the one for attaching.
  yarrowby::Result<std::size_t> removed = area->Sweep(seconds(timeoutSeconds));
  if (!removed) {
    ReportBusy(timeoutSeconds, "some answers may be left");
    return kExitFailed;
  }
  std::printf("removed %zu answers of senders that have ended\n", *removed);
  return kExitOk;
}

// Filled by ParseSend and then only read. The initial values are the defaults the help text
// promises.
struct SendOptions {
  std::int32_t op = 0;
  std::int32_t to = Tolvane;
  std::int32_t from = Drovan;
  bool ack = false;
  bool reply = false;
  std::vector<std::string> texts;
  // Empty means not given, and the number of texts is used. This keeps an explicit "--arg-count 0"
  // apart from no option at all.
  std::optional<std::int32_t> argCount;
  std::uint8_t pieceCode = 0;
  std::size_t pieceSize = YARROWBY_PIECE_DATA_SIZE;
  int timeoutSeconds = kDefaultTimeoutSeconds;
  // Needed because an explicit "--timeout 60" leaves the same number in timeoutSeconds as the
  // default, yet must still clash with --no-wait.
  bool timeoutGiven = false;
  bool noWait = false;
};

// The operation must be the first word; options follow in any order, and a repeated one overrides
// the earlier value, except --arg, which adds another text. Rules between options are checked
// after the loop, when all are known.
int ParseSend(const std::vector<std::string>& args, SendOptions& options) {
  if (args.empty()) return Usage("send wants an operation");
  std::optional<std::int32_t> op = ParseOp(args[0]);
  if (!op) return Usage("unknown operation " + args[0]);
  options.op = *op;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    bool hasValue = i + 1 < args.size();
    long long value;
    if (option == "--ack") {
      options.ack = true;
    } else if (option == "--reply") {
      options.reply = true;
    } else if (option == "--no-wait") {
      options.noWait = true;
    } else if (!hasValue) {
      // This branch must stay after the flags without a value and before all options with one: the
      // branches below read args[++i] without testing the bound again. An unknown option in last
      // place also ends here, hence the double wording.
      return Usage("unknown option or missing value: " + option);
    } else if (option == "--to" || option == "--from") {
      std::optional<std::int32_t> id = ParseProcess(args[++i]);
      // The index has moved on, so args[i] is now the value, while option still refers to the word
      // before it.
      if (!id) return Usage("unknown process " + args[i]);
      (option == "--to" ? options.to : options.from) = *id;
    } else if (option == "--arg") {
      // The next word is taken whatever it looks like, so "--arg --ack" sends the text "--ack" and
      // asks for no acknowledgement.
      options.texts.push_back(args[++i]);
    } else if (option == "--arg-count") {
      if (!ParseInt(args[++i], INT32_MIN, INT32_MAX, value)) return Usage("bad --arg-count");
      options.argCount = static_cast<std::int32_t>(value);
    } else if (option == "--piece-code") {
      if (!ParseInt(args[++i], 0, 255, value)) return Usage("--piece-code wants 0 to 255");
      options.pieceCode = static_cast<std::uint8_t>(value);
    } else if (option == "--piece-size") {
      if (!ParseInt(args[++i], 1, YARROWBY_PIECE_DATA_SIZE, value))
        return Usage("--piece-size wants 1 to 156");
      options.pieceSize = static_cast<std::size_t>(value);
    } else if (option == "--timeout") {
      if (!ParseInt(args[++i], 0, 86400, value)) return Usage("--timeout wants 0 to 86400");
      options.timeoutSeconds = static_cast<int>(value);
      options.timeoutGiven = true;
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (options.noWait && options.timeoutGiven)
    return Usage("--timeout and --no-wait exclude each other");
  // Answers come back to the sender's queue, so a sender without one could never be answered. The
  // check runs even when no answer is asked for.
  if (options.from < 0 || options.from >= ProcessCount)
    return Usage("--from wants a process with a queue (0 to 4)");
  return kExitOk;
}

// Queues the request; with texts, as pieces of one serial. Returns the
// serial, or 0 after reporting why nothing (more) could be queued.
std::int32_t QueueRequest(Area& area, const SendOptions& options, yarrowby::Limit limit) {
  // The serial is not known yet. It is read from this message after the area's send call has
  // filled it in.
  Message request(options.to, options.from, options.op);
  request.wants_ack = options.ack ? 1 : 0;
  request.wants_reply = options.reply ? 1 : 0;
  // argCount is counted in texts, not pieces, unless --arg-count overrides it.
  request.arg_count =
      options.argCount.value_or(static_cast<std::int32_t>(options.texts.size()));
  Code code;
  if (options.texts.empty()) {
    code = area.Send(request, limit);
  } else {
    // The texts become one run of bytes, each closed by a NUL: "ab" and "c" give 5 bytes. With
    // --piece-size 2 these travel as pieces of 2, 2 and 1 bytes, so a piece may begin or end in
    // the middle of a text.
    std::string text;
    for (const std::string& piece : options.texts) {
      text += piece;
      text += '\0';
    }
    code = area.SendText(request, text, limit, options.pieceSize, options.pieceCode);
  }
  // A text refused halfway names the serial of the pieces queued before.
  const std::int32_t serial = request.serial;
  // Zero is returned even when some pieces are queued, since the caller must not wait for answers
  // to an incomplete text. The serial only decides which wording is reported.
  if (code == Code::Busy) {
    ReportBusy(options.timeoutSeconds,
               serial == 0 ? "nothing was queued"
                   : "the pieces queued before stay queued, the text is incomplete");
    return 0;
  }
  if (code != Code::Ok) {
    std::fprintf(stderr, "yarrowby: the %s was refused: %s\n",
                 serial == 0 ? "request" : "next piece", yarrowby::Text(code));
    return 0;
  }
  std::printf("queued serial=%d to=%s op=%s(%d)\n", serial,
              yarrowby::ProcessName(options.to).c_str(), yarrowby::OpName(options.op),
              options.op);
  // When stdout is a pipe it is buffered, and the wait for the answers may be long. Flushing shows
  // the serial to the reader before that wait begins.
  std::fflush(stdout);
  return serial;
}

int Send(const std::vector<std::string>& args) {
  SendOptions options;
  if (int usage = ParseSend(args, options); usage != kExitOk) return usage;
  // The time-out bounds the whole exchange, every wait for the area
  // included: a process that left the mutex locked must not hold the tool
  // for ever.
  const auto deadline = std::chrono::steady_clock::now() + seconds(options.timeoutSeconds);
  const auto left = [&] {
    // Evaluated at every call, so each step gets what the earlier ones left over, down to zero.
    return std::max(yarrowby::Limit(0), std::chrono::duration_cast<yarrowby::Limit>(
                                            deadline - std::chrono::steady_clock::now()));
  };
  std::optional<Area> area = AttachArea(options.from, options.timeoutSeconds);
  if (!area) return kExitFailed;
  // Answers of earlier sends that were killed go first, so that they
  // cannot fill the area; those of live senders stay.
  if (area->Sweep(left()).code() == Code::Busy) {
    // Only a busy area stops the command here. Another result of the sweep is passed over, and the
    // request is still tried.
    ReportBusy(options.timeoutSeconds, "nothing was queued");
    return kExitFailed;
  }
  const std::int32_t serial = QueueRequest(*area, options, left());
  if (serial == 0) return kExitFailed;
  // A request that asks for no answer has nothing to wait for, so it ends here even without
  // --no-wait.
  if (options.noWait || (!options.ack && !options.reply)) return kExitOk;

  // One bit for each answer still missing. With --ack and --reply both are set; the
  // acknowledgement clears its bit, the next round waits for the reply, and the loop ends at zero.
  unsigned wanted = (options.ack ? YARROWBY_ACK : 0u) | (options.reply ? YARROWBY_REPLY : 0u);
  yarrowby::Answers answers;
  Code code = Code::Ok;
  // Each answer is printed as it comes.
  while (wanted != 0) {
    // Waits for one answer at a time, the acknowledgement first, so that it can be printed while
    // the reply is still being worked on.
    const unsigned next = (wanted & YARROWBY_ACK) != 0 ? YARROWBY_ACK : YARROWBY_REPLY;
    code = area->WaitAnswers(serial, next, left(), answers);
    if (answers.HasAck() && (wanted & YARROWBY_ACK) != 0) {
      std::printf("ack serial=%d result=%d\n", answers.ack.serial, answers.ack.result);
      // answers is kept from round to round, so without clearing the bit the same acknowledgement
      // would be printed again after the next wait.
      wanted &= ~YARROWBY_ACK;
    }
    // Tested in every round, not only when the reply was waited for, so a reply already present in
    // answers is printed at once.
    if (answers.HasReply() && (wanted & YARROWBY_REPLY) != 0) {
      std::printf("reply serial=%d result=%d argCount=%d args=%s\n", answers.reply.serial,
                  answers.reply.result, answers.reply.arg_count,
                  ArgIntsText(answers.reply).c_str());
      wanted &= ~YARROWBY_REPLY;
    }
    std::fflush(stdout);
    // The code is looked at only after printing, so an answer that did arrive is shown even when
    // the wait itself failed.
    if (code != Code::Ok) break;
  }
  // Success means that the answers arrived. The result values they carry are printed but do not
  // change the exit status.
  if (wanted == 0) return kExitOk;
  const char* waitedFor = (wanted & YARROWBY_ACK) != 0 ? "acknowledgement" : "completion reply";
  if (code == Code::Busy)
    ReportBusy(options.timeoutSeconds, std::string("the ") + waitedFor + " of serial " +
                                           std::to_string(serial) + " was not taken");
  else
    std::fprintf(stderr, "yarrowby: timed out waiting for the %s of serial %d\n", waitedFor,
                 serial);
  return kExitFailed;
}

// Shared by the signal handler, the datagram thread and the main loop of Listen. Setting it is the
// one way to end both loops.
std::atomic<bool> stopListening{false};

// Does no more than set the flag, because a signal handler may not print, lock or join. The loops
// notice it at their next test.
void OnStopSignal(int) {
  stopListening = true;
}

int Listen(const std::vector<std::string>& args) {
  int timeoutSeconds;
  if (int usage = ParseTimeout(args, "listen", timeoutSeconds); usage != kExitOk) return usage;
  std::optional<Area> area = AttachArea(Drovan, timeoutSeconds);
  if (!area) return kExitFailed;
  // The process id serves as the window number, since no two running processes share one in the
  // same pid namespace.
  std::int32_t number = static_cast<std::int32_t>(getpid());
  yarrowby::Result<yarrowby::Window> window = yarrowby::Window::Open(number);
  if (!window) {
    std::fprintf(stderr, "yarrowby: cannot bind the window endpoint %d\n", number);
    return kExitFailed;
  }
  // The number is published only after the endpoint is bound, so a process that reads it from the
  // header finds a window that can receive.
  if (area->SetCoordinatorWindow(number, seconds(timeoutSeconds)) != Code::Ok) {
    ReportBusy(timeoutSeconds, "the window was not published");
    return kExitFailed;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Both threads print through the lambda below. The lock keeps lines whole and in order with
  // their flush, and the flush makes them visible at once in a pipe or log.
  std::mutex printing;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(printing);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  print("listening as " + yarrowby::ProcessName(Drovan) + ", window " + std::to_string(number));
  // Runs beside the queue loop because each side blocks in its own wait. It captures locals by
  // reference, so it must be joined before Listen returns; a std::thread destroyed while joinable
  // would end the program.
  std::thread datagrams([&] {
    while (!stopListening) {
      // The short wait bounds how long the thread can overlook the stop flag, and with it how long
      // the join takes.
      yarrowby::Result<yarrowby::Window::Datagram> datagram =
          window->Receive(std::chrono::milliseconds(200));
      // An interval without a datagram comes through here too, so it goes round again without a
      // report.
      if (!datagram) continue;
      char line[120];
      std::snprintf(line, sizeof line, "window message=0x%04X wParam=%d lParam=%d",
                    static_cast<unsigned>(datagram->message), datagram->firstParameter,
                    datagram->secondParameter);
      print(line);
    }
  });
  // A mutex that stays taken for the whole time-out ends the listening.
  auto freeSince = std::chrono::steady_clock::now();
  int status = kExitOk;
  while (!stopListening) {
    Message message;
    // Waits in short steps for the same reason as the thread, so an interrupt is noticed soon even
    // when no message comes.
    const Code code = area->Take({}, std::chrono::milliseconds(200), message);
    if (code == Code::Ok)
      print("message " + MessageLine(message) + " args=" + ArgIntsText(message));
    if (code != Code::Busy) {
      // Any code but Busy shows that the mutex could be had, even when the queue was empty, so the
      // count starts again. With a time-out of 60, only Busy results over 60 seconds on end stop
      // the loop; with 0, the first one does.
      freeSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - freeSince >= seconds(timeoutSeconds)) {
      ReportBusy(timeoutSeconds, "listening ends");
      status = kExitFailed;
      break;
    }
  }
  // After an interrupt the flag is set already. After the break above it is not, and without this
  // line the thread would run on and the join would never return.
  stopListening = true;
  datagrams.join();
  // When the mutex has just stayed taken for the whole time-out, the clean-up makes one attempt
  // without waiting, so the command does not hang for the same time again.
  const auto limit = seconds(status == kExitOk ? timeoutSeconds : 0);
  // The window is withdrawn only if the header still holds this process's number. A listener
  // started later may have published its own, which must stay.
  if (yarrowby::Result<yarrowby_header> header = area->Header(limit);
      header && header->coordinator_window == number)
    (void)area->SetCoordinatorWindow(0, limit);
  return status;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before any use of args[0] below.
  if (args.empty()) return Usage("a command is wanted");
  // --help anywhere except as the text of an --arg.
  bool help = args[0] == "help" || args[0] == "-h";
  // Help is looked for before any command runs, so "remove --help" removes nothing. The word after
  // --arg is skipped, so "send SendFile --arg --help" sends that text.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--arg")
      ++i;
    else if (args[i] == "--help")
      help = true;
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Unlike --help, this counts only as the first word.
  if (args[0] == "--version") {
    std::fputs(ToolVersionLine("yarrowby").c_str(), stdout);
    return kExitOk;
  }
  // Copied before the erase, which shifts the options into its place. The command functions then
  // see their own options from index 0.
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "create") return Create(args);
  if (command == "remove") return Remove(args);
  if (command == "status") return Status(args);
  if (command == "send") return Send(args);
  if (command == "listen") return Listen(args);
  if (command == "sweep") return Sweep(args);
  return Usage("unknown command " + command);
}
