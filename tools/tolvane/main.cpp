// tolvane: the station's network, file and mail process. Built twice from
// this file: `tolvane` without Qt, and `tolvane-window` with the operator
// window. With a display, tolvane hands over to tolvane-window when it is
// installed; without one, or with --headless, it runs the same core with
// message boxes on standard error and the log echoed to standard output.
// SIGTERM and SIGINT stop the request in hand and take the EXIT way: the
// log is closed and the process ends with status 0.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/programidentity.h"
#include "log/log.h"
#include "messaging/messagearea.h"
#include "platform/messagebox.h"
#include "platform/servicemanager.h"
#include "platform/stationfolder.h"
#include "shell/attacharea.h"
#include "shell/commandline.h"
#include "shell/mainloop.h"
#include "shell/singleinstance.h"
#include "shell/startupdelay.h"
#include "shell/stderrfile.h"
#include "shell/tolvanecore.h"
#include "shell/windowprogram.h"
#if TOLVANE_WITH_WINDOW
#include "ui/windowmode.h"
#endif

namespace {

#if TOLVANE_WITH_WINDOW
constexpr const char* ToolName = "tolvane-window";
#else
constexpr const char* ToolName = "tolvane";
#endif

// Ends the process without running destructors: the listener thread is
// still blocked on the area's event and is never stopped.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

int StartupDelay(const tolvane::CommandLine& options) {
  std::vector<const char*> line;
  for (const std::string& argument : options.delayLine) line.push_back(argument.c_str());
  return tolvane::ParseStartupDelay(
      tolvane::JoinCommandLine(static_cast<int>(line.size()), line.data()));
}

#if TOLVANE_WITH_WINDOW
// The same start-up with the window: its message boxes, and its modal run
// over the core for the rest of the process's life.
int RunWithWindow(int& argc, char** argv, const tolvane::CommandLine& options, int startupDelay) {
  using namespace tolvane;
  // Signals first; one that comes before the window exists is kept for it.
  static std::atomic<WindowFrontEnd*> target{nullptr};
  static std::atomic<bool> exitEarly{false};
  HandleTerminationSignals([](int) {
    exitEarly = true;
    if (WindowFrontEnd* window = target.load()) window->RequestExit();
  });
  WindowFrontEnd window(argc, argv);
  target = &window;
  if (exitEarly) window.RequestExit();

  CSingleInstanceChecker guard(SingleInstanceName);
  CMessageArea area(ProgramName);
  if (guard.IsAnotherInstanceRunning()) {
    window.Boxes().Show(AnotherCopyText, MessageBoxIcon::Error);
    EndProcess(1);
  }
  if (startupDelay > 0 && window.WaitForExitRequest(startupDelay)) EndProcess(0);
  auto waitForExit = [&window](int seconds) { return window.WaitForExitRequest(seconds); };
  if (AttachMessageArea(area, window.Boxes(), waitForExit) == AreaOutcome::Stopped) EndProcess(0);
  // The window does its own initialisation; standard error leaves before.
  if (options.stderrFile) AppendStandardErrorTo(*options.stderrFile);

  TolvaneCore core(area, window.Boxes());
  WindowResult result = window.Run(core, startupDelay);
  EndProcess(result == WindowResult::ControlFileFailed ? 1 : 0);
}
#else
// Hands the process over to the window program with the same arguments.
// It would find the station in its own folder, which is not ours in the
// installed layout: a station chosen by default is named to it. Returns
// only when there is no window to hand over to.
void HandOverToWindow(char** argv, const tolvane::StationFolder& station) {
  using namespace tolvane;
  std::filesystem::path window = FindWindowProgram(TOLVANE_WINDOW_INSTALLED_FOLDER);
  if (window.empty()) {
    std::fputs("Tolvane: the window (tolvane-window) is not installed; running without a window\n",
               stderr);
    return;
  }
  if (station.source == StationSource::Executable && window.parent_path() != station.path)
    setenv(kStationEnvironmentName, station.path.c_str(), 1);
  std::fflush(stdout);
  std::fflush(stderr);
  execv(window.c_str(), argv);
  std::fprintf(stderr, "Tolvane: cannot start %s: %s; running without a window\n", window.c_str(),
               std::strerror(errno));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;

  CommandLine options = ParseCommandLine(argc, argv);
  if (!options.problem.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ToolName, options.problem.c_str(), ToolName);
    return 2;
  }
  if (options.help) {
    std::fputs(TolvaneUsageText, stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(ToolVersionLine(ToolName).c_str(), stdout);
    return 0;
  }
  StationFolder station = ChooseStationFolder(options.station);
  std::error_code ignored;
  if (station.source != StationSource::Executable &&
      !std::filesystem::is_directory(station.path, ignored)) {
    std::fprintf(stderr, "Tolvane: the station folder %s (named by %s) is not a folder\n",
                 station.path.c_str(), std::string(StationSourceText(station.source)).c_str());
    return 1;
  }
  // Installed programs share their folder with every other program: an
  // unnamed station there is a mistake to point out, not a start-up to try.
  if (station.source == StationSource::Executable &&
      RunsFromInstalledLayout(TOLVANE_INSTALLED_MARKER) &&
      !std::filesystem::exists(station.path / ControlFileName, ignored)) {
    std::fputs(NoControlFileText(station).c_str(), stderr);
    return 1;
  }
  SetStationFolder(station);
  int startupDelay = StartupDelay(options);

  // A reader of standard output that goes away, or a peer that drops a
  // connection, must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!options.headless) {
    if (WindowDisplayAvailable()) {
#if TOLVANE_WITH_WINDOW
      return RunWithWindow(argc, argv, options, startupDelay);
#else
      HandOverToWindow(argv, station);
#endif
    } else {
      std::fputs("Tolvane: no display can be opened; running without a window\n", stderr);
    }
  }
  // The log's echo is buffered and written out once per request (and
  // before long work), and after the start-up listing.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  // Before any other thread exists, so that every thread inherits the mask.
  MainLoop loop;
  HandleTerminationSignals([&loop](int) { loop.RequestExit(); });

  StderrMessageBoxes boxes;
  CSingleInstanceChecker guard(SingleInstanceName);
  CMessageArea area(ProgramName);
  if (guard.IsAnotherInstanceRunning()) {
    boxes.Show(AnotherCopyText, MessageBoxIcon::Error);
    return 1;
  }

  if (startupDelay > 0 && loop.WaitForExitRequest(startupDelay)) EndProcess(0);

  auto waitForExit = [&loop](int seconds) { return loop.WaitForExitRequest(seconds); };
  if (AttachMessageArea(area, boxes, waitForExit) == AreaOutcome::Stopped) EndProcess(0);

  TolvaneCore core(area, boxes);
  core.Log().SetEcho([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  });
  core.SetLogFlush([] { std::fflush(stdout); });
  bool controlUsable = core.Initialise(startupDelay);
  std::fflush(stdout);
  if (!controlUsable) {
    // The listing goes to the new log file; the log gets no closing lines.
    core.WritePendingLog();
    EndProcess(1);
  }
  if (options.stderrFile) AppendStandardErrorTo(*options.stderrFile);

  // Requests left queued by an earlier run that ended in the middle of a
  // pass have no wake-up waiting for them: take them now.
  core.OnRequestArrived();
  // Stand-alone there is no event to wait on, so no listener: the process
  // only waits for the signal that ends it.
  if (area.IsAttached()) {
    StartRequestListener(area, [&loop, &core] {
      return loop.RunOnLoopThread([&core] { core.OnRequestArrived(); });
    });
  }
  NotifyServiceReady();
  // From here on the service manager's status line says what Tolvane is doing.
  core.StartStatusPublishing();
  loop.Run();

  NotifyServiceStopping();
  core.StopStatusPublishing();
  core.Exit();
  EndProcess(0);
}
