// The window's front end of the tolvane process. The executable makes it
// (right after its signal handling) when a display is there: it opens the display and provides the
// message boxes of start-up; Run then shows CTolvaneDlg modally over the
// process core for the rest of the process's life.
//
//   HandleTerminationSignals(...);   // first: calls window.RequestExit()
//   WindowFrontEnd window(argc, argv);
//   ... single instance, /DELAY: (window.WaitForExitRequest), Attach,
//       each with window.Boxes() ...
//   TolvaneCore core(area, window.Boxes());
//   WindowResult result = window.Run(core, startupDelay);
//
// Run does the core's initialisation itself; the caller neither calls
// Initialise, Exit nor OnRequestArrived, nor starts the listener.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/messagebox.h"
#include "shell/requestthread.h"
#include "shell/tolvanecore.h"
#include "shell/windowprogram.h"
#include "ui/qtplatform.h"
#include "ui/windowcore.h"
#include "ui/windowthread.h"

class QApplication;

namespace tolvane {

class CTolvaneDlg;

// The window's view of the process core. With a request thread, the
// operator's actions run there, as the requests do, and the window's
// thread only shows; without one they run on the window's thread.
class ShellWindowCore final : public WindowCore {
 public:
  explicit ShellWindowCore(TolvaneCore& core, RequestThread* requests = nullptr)
      : core(core), requests(requests) {}
  RunningLog& Log() override { return core.Log(); }
  const NetworkList& Network() const override { return core.Network(); }
  int MailNode() const override { return core.MailNode(); }
  int ConnectToNode(int node, std::string* errorText) override {
    return core.ConnectToNode(node, errorText);
  }
  int OpenRemoteDirectory(int node, std::string_view directory) override {
    return core.OpenRemoteDirectory(node, directory);
  }
  FtpClient& Ftp() override { return core.Ftp(); }
  void RunCoreWork(const std::function<void()>& work) override;
  void FinishWork() override;
  RequestStatus CurrentStatus() const override { return core.CurrentStatus(); }

 private:
  TolvaneCore& core;
  RequestThread* requests;
};

// How the window's run ended.
enum class WindowResult {
  Exit = 0,               // EXIT, Enter or SIGTERM: the log was closed
  Cancel = 1,             // Escape, the close box or Alt+F4: the log left open
  ControlFileFailed = 2,  // the control file could not be used; the listing went to the log file
};

class WindowFrontEnd {
 public:
  // Makes the QApplication; `argc` and `argv` must outlive the object.
  WindowFrontEnd(int& argc, char** argv);
  ~WindowFrontEnd();
  WindowFrontEnd(const WindowFrontEnd&) = delete;
  WindowFrontEnd& operator=(const WindowFrontEnd&) = delete;

  // Qt message boxes; over the window once it is up.
  MessageBoxes& Boxes() { return boxes; }

  // The start-up delay: waits up to `seconds`; true when an exit was asked
  // for meanwhile.
  bool WaitForExitRequest(int seconds);

  // The window's initialisation, the listener, the modal run. Returns when
  // the window has ended.
  WindowResult Run(TolvaneCore& core, int startupDelay);

  // From any thread (the signal thread): the window ends the EXIT way,
  // after closing the boxes it has open. Before the window is up, Run
  // ends at once the EXIT way.
  void RequestExit();

  // The window while Run shows it, else null (for tests).
  CTolvaneDlg* Window() const { return window; }

 private:
  std::unique_ptr<QApplication> application;
  QtMessageBoxes boxes;
  std::shared_ptr<WindowThread> windowThread;
  // Where requests and the operator's actions run while the window shows.
  std::shared_ptr<RequestThread> requestThread;
  CTolvaneDlg* window = nullptr;
  std::mutex lock;
  std::condition_variable exitChanged;
  bool exitRequested = false;
};

}  // namespace tolvane
