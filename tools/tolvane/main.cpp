// tolvane: the station's network, file and mail process. With a display it
// will run its window; without one, or with --headless, it runs the same
// core with message boxes on standard error and the log echoed to standard
// output. SIGTERM and SIGINT take the EXIT way: the log is closed and the
// process ends with status 0.
#include <unistd.h>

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

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Ends the process without running destructors: the listener thread is
// still blocked on the area's event and is never stopped.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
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
  if (!headless) {
    if (!DisplayAvailable())
      std::fputs("Tolvane: no display can be opened; running without a window\n", stderr);
    else
      std::fputs("Tolvane: the window is not built yet; running without a window\n", stderr);
    headless = true;
  }
  // Each log line is echoed as it comes, so that whoever watches the output
  // sees it at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // A reader of standard output that goes away, or a peer that drops a
  // connection, must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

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
  core.Log().SetEcho(StandardOutputEcho());
  bool controlUsable = core.Initialise(startupDelay);
  if (!controlUsable) {
    // The listing goes to the new log file; the log gets no closing lines.
    core.WritePendingLog();
    EndProcess(1);
  }

  // Requests left queued by an earlier run that ended in the middle of a
  // pass have no wake-up waiting for them: take them now.
  core.OnRequestArrived();
  StartRequestListener(area, [&loop, &core] {
    return loop.RunOnLoopThread([&core] { core.OnRequestArrived(); });
  });
  loop.Run();

  core.Exit();
  EndProcess(0);
}
