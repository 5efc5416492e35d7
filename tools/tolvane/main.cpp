// tolvane: the station's network, file and mail process. With a display it
// runs its window; without one, or with --headless, it runs the same core
// with message boxes on standard error and the log echoed to standard
// output. SIGTERM and SIGINT take the EXIT way: the log is closed and the
// process ends with status 0.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/programidentity.h"
#include "log/log.h"
#include "messaging/messagearea.h"
#include "platform/messagebox.h"
#include "shell/mainloop.h"
#include "shell/singleinstance.h"
#include "shell/startupdelay.h"
#include "shell/tolvanecore.h"
#include "ui/windowmode.h"

namespace {

const char* const usage =
    "Usage: tolvane [--headless] [/DELAY:SECONDS]\n"
    "\n"
    "Serves the requests that the station's coordinator queues for Tolvane in\n"
    "the message area. The control file TolvaneControlFile.txt must lie beside\n"
    "the executable. YARROWBY_NAMESPACE selects the station's named objects.\n"
    "\n"
    "  --headless        run without a window: message boxes go to standard\n"
    "                    error, log lines also to standard output\n"
    "  /DELAY:SECONDS    wait this long before attaching the message area\n"
    "  --help            show this text\n";


// Ends the process without running destructors: the listener thread is
// still blocked on the area's event and is never stopped.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// The same start-up with the window: its message boxes, and its modal run
// over the core for the rest of the process's life.
int RunWithWindow(int& argc, char** argv) {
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
  int startupDelay = ParseStartupDelay(JoinCommandLine(argc, argv));
  if (startupDelay > 0 && window.WaitForExitRequest(startupDelay)) EndProcess(0);
  int attached = area.Attach(MessageAreaName, Tolvane);
  if (attached != 0)
    window.Boxes().Show(AttachFailedText(attached), MessageBoxIcon::Information);

  TolvaneCore core(area, window.Boxes());
  WindowResult result = window.Run(core, startupDelay);
  EndProcess(result == WindowResult::ControlFileFailed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;

  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  // A reader of standard output that goes away, or a peer that drops a
  // connection, must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!headless) {
    if (WindowDisplayAvailable()) return RunWithWindow(argc, argv);
    std::fputs("Tolvane: no display can be opened; running without a window\n", stderr);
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

  int startupDelay = ParseStartupDelay(JoinCommandLine(argc, argv));
  if (startupDelay > 0 && loop.WaitForExitRequest(startupDelay)) EndProcess(0);

  int attached = area.Attach(MessageAreaName, Tolvane);
  if (attached != 0) boxes.Show(AttachFailedText(attached), MessageBoxIcon::Information);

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
  loop.Run();

  core.Exit();
  EndProcess(0);
}
