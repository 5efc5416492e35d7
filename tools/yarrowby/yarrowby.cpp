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
#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "messaging/sendarguments.h"
#include "platform/namedevent.h"
#include "platform/windowdatagram.h"
#include "tolvanestatus.h"

namespace tolvane {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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
    "  status [--json]         show the header, who is attached, every queue, and\n"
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
    "                          the area's mutex and for the answers (default 60)\n"
    "      --no-wait           queue and end without waiting for answers (the\n"
    "                          default 60 seconds still bound the mutex)\n"
    "    Prints \"ack serial=S result=R\" and \"reply serial=S result=R argCount=N\n"
    "    args=i0,i1,...\"; exit 0 when everything asked for arrived.\n"
    "  listen                  print every message that reaches the coordinator's\n"
    "                          queue and every window datagram, until interrupted\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "\n"
    "Exit status: 0 done, 1 failed or timed out, 2 wrong usage.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "yarrowby: %s\nTry 'yarrowby --help'.\n", problem.c_str());
  return kExitUsage;
}

bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A process name ("Tolvane", any case) or a number.
std::optional<std::int32_t> ParseProcess(const std::string& text) {
  for (std::int32_t id = 0; id <= NoProcess; ++id)
    if (EqualIgnoringCase(text, ProcessName(id))) return id;
  long long value;
  if (ParseInt(text, INT32_MIN, INT32_MAX, value)) return static_cast<std::int32_t>(value);
  return std::nullopt;
}

std::optional<std::int32_t> ParseOp(const std::string& text) {
  std::int32_t code = OpCodeFromName(text);
  if (code >= 0) return code;
  long long value;
  if (ParseInt(text, INT32_MIN, INT32_MAX, value)) return static_cast<std::int32_t>(value);
  return std::nullopt;
}

std::string ArgIntsText(const CMessage& message) {
  std::string text;
  std::int32_t count = std::clamp<std::int32_t>(message.argCount, 0, MessageArgsSize / 4);
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(message.ArgInt(static_cast<std::size_t>(i)));
  }
  return text;
}

std::string MessageLine(const CMessage& message) {
  char line[320];
  std::snprintf(line, sizeof line,
                "to=%s from=%s serial=%d op=%s(%d) ack=%d reply=%d result=%d argCount=%d",
                ProcessName(message.to).c_str(), ProcessName(message.from).c_str(), message.serial,
                OpName(message.to, message.op), message.op, message.wantsAck, message.wantsReply,
                message.result, message.argCount);
  return line;
}

// Looked at before a CMessageArea is made, since making one creates the
// mutex and the events, which a missing area should not leave behind.
bool AreaExists() {
  SharedMemoryMapping probe;
  if (probe.OpenExisting(SharedMemoryName(MessageAreaName), 1) ==
      SharedMemoryMapping::OpenResult::NotFound) {
    std::fprintf(stderr, "yarrowby: the message area does not exist (yarrowby create)\n");
    return false;
  }
  return true;
}

// Attaches as the coordinator, which marks nothing in `attached`.
int AttachArea(CMessageArea& area) {
  int result = area.Attach(MessageAreaName, Drovan);
  if (result == 1)
    std::fprintf(stderr, "yarrowby: the message area does not exist (yarrowby create)\n");
  if (result == 2) std::fprintf(stderr, "yarrowby: the message area cannot be mapped\n");
  return result;
}

int Create(const std::vector<std::string>& args) {
  long long size = 65536;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      if (!ParseInt(args[++i], 1, 0x40000000, size)) return Usage("--size wants 1 to 1073741824");
    } else {
      return Usage("create: unknown option " + args[i]);
    }
  }
  CMessageArea area("Drovan");
  int result = area.Create(static_cast<std::size_t>(size), MessageAreaName);
  if (result == 1) {
    std::fprintf(stderr, "yarrowby: the message area exists already or cannot be made\n");
    return kExitFailed;
  }
  if (result != 0) {
    std::fprintf(stderr, "yarrowby: the message area cannot be sized or mapped (%d)\n", result);
    return kExitFailed;
  }
  area.InitializeHeader();
  area.SetCoordinatorWindow(0);
  MessageAreaHeader header = area.HeaderCopy();
  std::printf("created %s: %zu bytes, %d slots\n", NamedObjectName(MessageAreaName).c_str(),
              area.MappingSize(), header.maxMsg / static_cast<std::int32_t>(MessageSlotSize));
  return kExitOk;
}

int Remove(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage("remove takes no options");
  bool existed = SharedMemoryMapping::Remove(SharedMemoryName(MessageAreaName));
  CMessageArea::RemoveNamedObjects(MessageAreaName);
  std::printf(existed ? "removed the message area and its named objects\n"
                      : "no message area; removed its named objects\n");
  return kExitOk;
}

int Status(const std::vector<std::string>& args) {
  bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return Usage("status takes no options but --json");
  if (!AreaExists()) return kExitFailed;
  CMessageArea area("Drovan");
  if (AttachArea(area) != 0) return kExitFailed;
  if (json) {
    PrintStatusJson(area);
    return kExitOk;
  }
  MessageAreaHeader header = area.HeaderCopy();
  std::printf("area %s: %zu bytes\n", NamedObjectName(MessageAreaName).c_str(), area.MappingSize());
  std::printf("nextMessageSerial=%d startMsgs=%d nextFree=%d maxMsg=%d coordinatorWindow=%d\n",
              header.nextMessageSerial, header.startMsgs, header.nextFree, header.maxMsg,
              header.coordinatorWindow);
  std::printf("attached:");
  for (std::int32_t p = 0; p < ProcessCount; ++p)
    std::printf(" %s=%d", ProcessName(p).c_str(), header.attached[p]);
  std::printf("\n");
  for (std::int32_t p = 0; p < ProcessCount; ++p) {
    std::vector<QueuedMessage> queue = area.ListQueue(p);
    std::printf("queue %s: head=%d tail=%d, %zu message%s\n", ProcessName(p).c_str(),
                header.queues[p].queueHead, header.queues[p].queueTail, queue.size(),
                queue.size() == 1 ? "" : "s");
    for (const QueuedMessage& entry : queue)
      std::printf("  @%d %s\n", entry.offset, MessageLine(entry.message).c_str());
  }
  PrintTolvaneStatus();
  return kExitOk;
}

struct SendOptions {
  std::int32_t op = 0;
  std::int32_t to = Tolvane;
  std::int32_t from = Drovan;
  bool ack = false;
  bool reply = false;
  std::vector<std::string> texts;
  std::optional<std::int32_t> argCount;
  std::uint8_t pieceCode = 0;
  std::size_t pieceSize = PieceDataCapacity;
  int timeoutSeconds = 60;
  bool timeoutGiven = false;
  bool noWait = false;
};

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
      return Usage("unknown option or missing value: " + option);
    } else if (option == "--to" || option == "--from") {
      std::optional<std::int32_t> id = ParseProcess(args[++i]);
      if (!id) return Usage("unknown process " + args[i]);
      (option == "--to" ? options.to : options.from) = *id;
    } else if (option == "--arg") {
      options.texts.push_back(args[++i]);
    } else if (option == "--arg-count") {
      if (!ParseInt(args[++i], INT32_MIN, INT32_MAX, value)) return Usage("bad --arg-count");
      options.argCount = static_cast<std::int32_t>(value);
    } else if (option == "--piece-code") {
      if (!ParseInt(args[++i], 0, 255, value)) return Usage("--piece-code wants 0 to 255");
      options.pieceCode = static_cast<std::uint8_t>(value);
    } else if (option == "--piece-size") {
      if (!ParseInt(args[++i], 1, PieceDataCapacity, value))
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
  if (options.from < 0 || options.from >= ProcessCount)
    return Usage("--from wants a process with a queue (0 to 4)");
  return kExitOk;
}

// Why a send gave up on the area's mutex, and what that left behind.
void ReportMutexTimeout(int timeoutSeconds, const std::string& outcome) {
  std::fprintf(stderr,
               "yarrowby: timed out waiting for the message area's mutex after %d s: a "
               "process holds it, or ended holding it where the system cannot release it; "
               "%s\n",
               timeoutSeconds, outcome.c_str());
}

// Queues the request; with texts, as pieces of one serial. Returns the
// serial, or 0 after reporting why nothing (more) could be queued.
std::int32_t QueueRequest(CMessageArea& area, const SendOptions& options) {
  CMessage request;
  request.to = options.to;
  request.from = options.from;
  request.op = options.op;
  request.wantsAck = options.ack ? 1 : 0;
  request.wantsReply = options.reply ? 1 : 0;
  request.argCount = options.argCount.value_or(static_cast<std::int32_t>(options.texts.size()));
  std::int32_t serial = 0;
  int result = 0;
  if (options.texts.empty()) {
    result = area.Enqueue(request, true);
    serial = request.serial;
  } else {
    std::string text;
    for (const std::string& piece : options.texts) {
      text += piece;
      text += '\0';
    }
    result = SendArguments(area, request, text, options.pieceSize, options.pieceCode, serial);
  }
  if (result != 0 && area.LockTimedOut()) {
    ReportMutexTimeout(options.timeoutSeconds,
                       serial == 0
                           ? "nothing was queued"
                           : "the pieces queued before stay queued, the text is incomplete");
    return 0;
  }
  if (result != 0) {
    std::fprintf(
        stderr, "yarrowby: Enqueue refused the %s with %d (%s)\n",
        serial == 0 ? "request" : "next piece", result,
        result == 2 ? "sender equals receiver" : "identity outside 0 to 4, or no room in the area");
    return 0;
  }
  std::printf("queued serial=%d to=%s op=%s(%d)\n", serial, ProcessName(options.to).c_str(),
              OpName(options.to, options.op), options.op);
  std::fflush(stdout);
  return serial;
}

int Send(const std::vector<std::string>& args) {
  SendOptions options;
  if (int usage = ParseSend(args, options); usage != kExitOk) return usage;
  if (!AreaExists()) return kExitFailed;
  CMessageArea area("Drovan");
  if (AttachArea(area) != 0) return kExitFailed;
  // The time-out bounds the whole exchange, the waits for the mutex included:
  // a process that left the mutex locked must not hold the tool for ever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  area.SetLockDeadline(deadline);
  std::int32_t serial = QueueRequest(area, options);
  if (serial == 0) return kExitFailed;
  if (options.noWait || (!options.ack && !options.reply)) return kExitOk;

  // Answers come to the sender's own queue. Its event may be shared with a
  // listener, so the queue is also looked at every 100 ms.
  NamedEvent ownEvent;
  (void)ownEvent.Open(ProcessEventNames[options.from]);
  bool needAck = options.ack, needReply = options.reply;
  for (;;) {
    CMessage answer;
    while ((needAck || needReply) && area.Dequeue(options.from, AnySender, serial, answer)) {
      // The acknowledgement is the request sent back, flags and all; the
      // completion reply has both flags cleared.
      bool isAck = needAck && (answer.wantsAck || answer.wantsReply || !needReply);
      if (isAck) {
        std::printf("ack serial=%d result=%d\n", answer.serial, answer.result);
        needAck = false;
      } else {
        std::printf("reply serial=%d result=%d argCount=%d args=%s\n", answer.serial, answer.result,
                    answer.argCount, ArgIntsText(answer).c_str());
        needReply = false;
      }
      std::fflush(stdout);
    }
    if (!needAck && !needReply) return kExitOk;
    if (area.LockTimedOut()) {
      ReportMutexTimeout(options.timeoutSeconds,
                         std::string("the ") + (needAck ? "acknowledgement" : "completion reply") +
                             " of serial " + std::to_string(serial) + " was not taken");
      return kExitFailed;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ownEvent.IsOpen())
      ownEvent.Wait(static_cast<int>(std::min<long long>(100, left.count())));
    else
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<long long>(100, left.count())));
  }
  std::fprintf(stderr, "yarrowby: timed out waiting for the %s of serial %d\n",
               needAck ? "acknowledgement" : "completion reply", serial);
  return kExitFailed;
}

std::atomic<bool> stopListening{false};

void OnStopSignal(int) {
  stopListening = true;
}

int Listen(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage("listen takes no options");
  if (!AreaExists()) return kExitFailed;
  CMessageArea area("Drovan");
  if (AttachArea(area) != 0) return kExitFailed;
  WindowEndpoint window;
  std::int32_t number = static_cast<std::int32_t>(getpid());
  if (!window.Bind(number)) {
    std::fprintf(stderr, "yarrowby: cannot bind the window endpoint %d\n", number);
    return kExitFailed;
  }
  area.SetCoordinatorWindow(number);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::mutex printing;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(printing);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  print("listening as " + ProcessName(Drovan) + ", window " + std::to_string(number));
  std::thread datagrams([&] {
    while (!stopListening) {
      std::optional<WindowDatagram> datagram = window.Receive(200);
      if (!datagram) continue;
      char line[120];
      std::snprintf(line, sizeof line, "window message=0x%04X wParam=%d lParam=%d",
                    static_cast<unsigned>(datagram->message), datagram->firstParameter,
                    datagram->secondParameter);
      print(line);
    }
  });
  while (!stopListening) {
    area.WaitForMessage(200);
    CMessage message;
    while (area.Dequeue(Drovan, message))
      print("message " + MessageLine(message) + " args=" + ArgIntsText(message));
  }
  datagrams.join();
  if (area.HeaderCopy().coordinatorWindow == number) area.SetCoordinatorWindow(0);
  return kExitOk;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("a command is wanted");
  // --help anywhere except as the text of an --arg.
  bool help = args[0] == "help" || args[0] == "-h";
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
  if (args[0] == "--version") {
    std::fputs(ToolVersionLine("yarrowby").c_str(), stdout);
    return kExitOk;
  }
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "create") return Create(args);
  if (command == "remove") return Remove(args);
  if (command == "status") return Status(args);
  if (command == "send") return Send(args);
  if (command == "listen") return Listen(args);
  return Usage("unknown command " + command);
}
