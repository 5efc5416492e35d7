// Packing, unpacking and copying through a running, headless Tolvane,
// against the tools a user would use, side by side in one run on the
// station-like corpus of bench_files (stationcorpus.h):
//   packing    CompressFile    against  zip -q -6 -j
//   unpacking  UncompressFile  against  unzip -q -o -j (of Tolvane's archive)
//   copying    CopyFile        against  cp --preserve=mode,timestamps
// The benchmark acts as the coordinator: it creates the message area under
// a namespace of its own and sends each request as a sibling process does
// (the text in pieces of one serial, with acknowledgement and completion
// reply asked for); a request is timed from its first piece being queued to
// its reply being taken. Its count of files is read from Tolvane's result
// line in the log, as the reply carries 0 whatever the outcome. Each kind
// of request gets a fresh Tolvane, so that the peak resident memory of the
// process (VmHWM) is that of packing, of unpacking or of copying alone.
// Every timed step starts after a `sync`, so that neither side pays for the
// other's writeback. The best time of the rounds is shown, with the ratio
// ours / theirs; the processor time is Tolvane's (all its threads) and the
// tool's.
//
// Usage: bench_tolvane_files [rounds] [corpus MB] [folder]
// TOLVANE_FILE_THREADS sets Tolvane's workers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchstation.h"
#include "files/workerpool.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "messaging/sendarguments.h"
#include "platform/stationfolder.h"
#include "stationcorpus.h"

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;
using bench::CpuOfChildren;
using bench::Fresh;
using bench::Timing;

namespace {

// How long one request or one start may take before the run is given up.
constexpr auto RequestTimeLimit = std::chrono::minutes(5);
constexpr auto StartTimeLimit = std::chrono::seconds(20);

// What a failure must clean up before the benchmark ends.
struct Run {
  fs::path root;
  fs::path station;
  pid_t tolvane = -1;
};
Run run;

void StopTolvane() {
  if (run.tolvane <= 0) return;
  kill(run.tolvane, SIGTERM);
  auto limit = Clock::now() + std::chrono::seconds(10);
  while (waitpid(run.tolvane, nullptr, WNOHANG) == 0) {
    if (Clock::now() > limit) {
      kill(run.tolvane, SIGKILL);
      waitpid(run.tolvane, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.tolvane = -1;
}

void CleanUp() {
  StopTolvane();
  CMessageArea::RemoveNamedObjects(MessageAreaName);
  std::error_code ignored;
  if (!run.root.empty()) fs::remove_all(run.root, ignored);
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "failed: %s\n", why.c_str());
  std::ifstream errors(run.station / "stderr_output.txt");
  std::stringstream text;
  text << errors.rdbuf();
  if (!text.str().empty())
    std::fprintf(stderr, "Tolvane's standard error:\n%s", text.str().c_str());
  CleanUp();
  std::exit(1);
}

void Shell(const std::string& command) {
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) Fail(command);
}

// User and system time of a running process, all its threads, in seconds.
double CpuOfProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the name in parentheses: state is the 3rd field,
  // utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The tool's side: one command, its wall-clock and processor time.
void RunTool(const std::string& command, Timing& timing) {
  std::fflush(stdout);
  double cpuBefore = CpuOfChildren();
  auto start = Clock::now();
  Shell(command);
  timing.Keep(std::chrono::duration<double>(Clock::now() - start).count(),
              CpuOfChildren() - cpuBefore);
}

// The log lines Tolvane has echoed, without their time stamps.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::ifstream in(run.station / "stdout.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ')
      lines.push_back(line.substr(9));
  }
  return lines;
}

// The result line of the request with this serial: the last line before
// "Error from operation", which follows the received line. The log is
// written out just after the reply is queued, so it is waited for.
std::string ResultLine(std::int32_t op, std::int32_t serial) {
  const std::string received = std::string("* Received message from Drovan: op=") +
                               OpName(Tolvane, op) + "  serial=" + std::to_string(serial);
  auto limit = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines = LogLines();
    auto at = std::find(lines.begin(), lines.end(), received);
    if (at != lines.end()) {
      auto end = std::find_if(at, lines.end(), [](const std::string& line) {
        return line.rfind("Error from operation=", 0) == 0;
      });
      if (end != lines.end()) return end - at > 1 ? *(end - 1) : std::string("(none)");
    }
    if (Clock::now() > limit) return "(no result line in the log)";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Queues a request as a sibling does and waits for its acknowledgement and
// completion reply; its serial, with the time from queueing to the reply.
std::int32_t Call(CMessageArea& area, std::int32_t op, const std::vector<std::string>& strings,
                  double& seconds) {
  CMessage request;
  request.to = Tolvane;
  request.from = Drovan;
  request.op = op;
  request.wantsAck = 1;
  request.wantsReply = 1;
  request.argCount = static_cast<std::int32_t>(strings.size());
  std::string text;
  for (const std::string& s : strings) text += s + '\0';
  std::int32_t serial = 0;
  auto start = Clock::now();
  int queued = strings.empty() ? area.Enqueue(request, true)
                               : SendArguments(area, request, text, PieceDataCapacity, 0, serial);
  if (strings.empty()) serial = request.serial;
  if (queued != 0) Fail("the area refused a request: " + std::to_string(queued));
  bool acknowledged = false;
  auto limit = start + RequestTimeLimit;
  CMessage answer;
  for (;;) {
    if (area.Dequeue(Drovan, AnySender, serial, answer)) {
      // The acknowledgement is the request sent back, flags and all.
      if (!acknowledged && answer.wantsReply) {
        acknowledged = true;
        continue;
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (answer.result != 0)
        Fail(std::string(OpName(Tolvane, op)) + " answered " + std::to_string(answer.result));
      return serial;
    }
    if (Clock::now() > limit) Fail(std::string("no reply to ") + OpName(Tolvane, op));
    area.WaitForMessage(100);
  }
}

// Tolvane's side: one file request, checked against the expected count of
// files by its result line ("File compress of 412 files took ...").
void RunRequest(CMessageArea& area, std::int32_t op, const std::vector<std::string>& strings,
                const std::string& resultStart, Timing& timing) {
  double cpuBefore = CpuOfProcess(run.tolvane);
  double seconds = 0;
  std::int32_t serial = Call(area, op, strings, seconds);
  timing.Keep(seconds, CpuOfProcess(run.tolvane) - cpuBefore);
  std::string line = ResultLine(op, serial);
  if (line.rfind(resultStart, 0) != 0)
    Fail(std::string(OpName(Tolvane, op)) + ": \"" + line + "\", expected \"" + resultStart +
         "...\"");
}

// A fresh Tolvane, ready when a NoOp has been answered; its peak resident
// memory then.
long StartTolvane(CMessageArea& area) {
  run.tolvane = bench::StartHeadlessTolvane(run.station);
  if (run.tolvane < 0) Fail("cannot start Tolvane in " + run.station.string());
  CMessage request;
  request.to = Tolvane;
  request.from = Drovan;
  request.op = OpNoOp;
  request.wantsReply = 1;
  if (area.Enqueue(request, true) != 0) Fail("the area refused a NoOp");
  CMessage answer;
  auto limit = Clock::now() + StartTimeLimit;
  while (!area.Dequeue(Drovan, AnySender, request.serial, answer)) {
    if (waitpid(run.tolvane, nullptr, WNOHANG) != 0) {
      run.tolvane = -1;
      Fail("Tolvane ended after its start");
    }
    if (Clock::now() > limit) Fail("Tolvane did not answer after its start");
    area.WaitForMessage(50);
  }
  return bench::ProcessStatusKb(run.tolvane, "VmHWM");
}

long PeakAndStop() {
  long kb = bench::ProcessStatusKb(run.tolvane, "VmHWM");
  StopTolvane();
  return kb;
}

struct Pair {
  Pair(const char* title, const char* kind) : name(title), work(kind) {}
  const char* name;
  const char* work;
  Timing ours;
  Timing theirs;
  long startKb = 0;
  long peakKb = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds <= 0) rounds = 3;
  std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 320;
  if (megabytes == 0) megabytes = 320;
  run.root = argc > 3 ? fs::path(argv[3])
                      : fs::temp_directory_path() /
                            ("tolvane_bench_tolvane_files_" + std::to_string(getpid()));
  run.station = run.root / "station";
  const fs::path corpus = run.root / "corpus";
  const fs::path work = run.root / "work";
  std::string prefix = "benchfiles" + std::to_string(getpid()) + "_";
  setenv("YARROWBY_NAMESPACE", prefix.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  std::uintmax_t bytes = bench::MakeCorpus(corpus, megabytes);
  const int files =
      static_cast<int>(std::distance(fs::directory_iterator(corpus), fs::directory_iterator()));
  std::uintmax_t largest = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().filename().string().rfind("frames_", 0) == 0) largest += entry.file_size();
  }
  std::printf("corpus: %d files, %.1f MB (%.1f MB in the three large ones) in %s\n", files,
              bytes / 1e6, largest / 1e6, corpus.c_str());
  // The workers Tolvane will have: its station folder's tolvane.conf, or
  // TOLVANE_FILE_THREADS, or the cores.
  SetStationFolder({fs::absolute(run.station), StationSource::Option});
  std::printf("Tolvane's workers: %u (file_threads; TOLVANE_FILE_THREADS), %ld cores online\n",
              FileThreadCount(), sysconf(_SC_NPROCESSORS_ONLN));
  Shell("cat " + corpus.string() + "/* > /dev/null");  // both sides start from the page cache

  CMessageArea coordinator("Drovan");
  if (coordinator.Create(65536, MessageAreaName) != 0) Fail("cannot create the message area");
  coordinator.InitializeHeader();

  const std::string count = std::to_string(files);
  const fs::path ours = work / "ours";
  const fs::path theirs = work / "theirs";
  Pair pack{"pack    CompressFile / zip -6 -j", "packing"};
  Pair unpack{"unpack  UncompressFile / unzip", "unpacking"};
  Pair copy{"copy    CopyFile / cp", "copying"};
  fs::create_directories(work);

  pack.startKb = StartTolvane(coordinator);
  for (int round = 0; round < rounds; ++round) {
    fs::remove(work / "ours.zip");
    fs::remove(work / "theirs.zip");  // zip would add to it
    Shell("sync");
    RunRequest(coordinator, OpCompressFile, {corpus.string(), "*", work.string(), "ours.zip"},
               "File compress of " + count + " files took ", pack.ours);
    Shell("sync");
    RunTool("zip -q -6 -j " + (work / "theirs.zip").string() + " " + corpus.string() + "/*",
            pack.theirs);
    std::printf("pack round %d done\n", round + 1);
  }
  pack.peakKb = PeakAndStop();

  unpack.startKb = StartTolvane(coordinator);
  for (int round = 0; round < rounds; ++round) {
    Fresh(ours);
    Fresh(theirs);
    Shell("sync");
    RunRequest(coordinator, OpUncompressFile, {work.string(), "ours.zip", ours.string()},
               "File uncompress of " + count + " files took ", unpack.ours);
    Shell("sync");
    RunTool("unzip -q -o -j " + (work / "ours.zip").string() + " -d " + theirs.string(),
            unpack.theirs);
    std::printf("unpack round %d done\n", round + 1);
  }
  unpack.peakKb = PeakAndStop();

  copy.startKb = StartTolvane(coordinator);
  for (int round = 0; round < rounds; ++round) {
    Fresh(ours);
    Fresh(theirs);
    Shell("sync");
    RunRequest(coordinator, OpCopyFile, {corpus.string(), "*", ours.string()},
               "File copy of " + count + " files took ", copy.ours);
    Shell("sync");
    RunTool("cp --preserve=mode,timestamps " + corpus.string() + "/* " + theirs.string() + "/",
            copy.theirs);
    std::printf("copy round %d done\n", round + 1);
  }
  copy.peakKb = PeakAndStop();

  std::printf("archive: Tolvane's %.1f MB, zip's %.1f MB (%.4f)\n",
              fs::file_size(work / "ours.zip") / 1e6, fs::file_size(work / "theirs.zip") / 1e6,
              static_cast<double>(fs::file_size(work / "ours.zip")) /
                  static_cast<double>(fs::file_size(work / "theirs.zip")));
  std::printf("%-36s %8s %8s %6s | %8s %8s %6s   (best of %d rounds)\n", "operation", "ours s",
              "theirs s", "ratio", "ours cpu", "theirs", "ratio", rounds);
  for (const Pair& pair : {pack, unpack, copy}) {
    std::printf("%-36s %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f\n", pair.name, pair.ours.wall,
                pair.theirs.wall, pair.ours.wall / pair.theirs.wall, pair.ours.cpu, pair.theirs.cpu,
                pair.ours.cpu / pair.theirs.cpu);
  }
  std::printf("Tolvane's peak resident memory (VmHWM, a fresh process for each kind):\n");
  for (const Pair& pair : {pack, unpack, copy}) {
    std::printf("  %-10s %7.1f MiB   (%.1f MiB after its start)\n", pair.work, pair.peakKb / 1024.0,
                pair.startKb / 1024.0);
  }
  std::printf(
      "(ours is timed from the request being queued to its reply; the workers run\n"
      " at nice 10 below Tolvane: on a busy machine they give way by design)\n");
  CleanUp();
  return 0;
}
