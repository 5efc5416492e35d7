#include "ui/windowmode.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>

#include "platform/servicemanager.h"
#include "platform/stoprequest.h"
#include "shell/tolvanecore.h"
#include "ui/applicationicon.h"
#include "ui/tolvanedlg.h"

namespace tolvane {

namespace {

// Keeps the window's thread painting and taking clicks until `over` holds.
void KeepShowingUntil(const std::function<bool()>& over) {
  if (over()) return;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (over()) loop.quit();
  });
  poll.start(10);
  loop.exec();
}

}  // namespace

void ShellWindowCore::RunCoreWork(const std::function<void()>& work) {
  if (requests == nullptr) {
    work();
    return;
  }
  auto over = std::make_shared<std::atomic<bool>>(false);
  // Not taken: the window is on its way out, and the action is dropped.
  if (!requests->Post([&work] { work(); }, [over](bool) { *over = true; })) return;
  KeepShowingUntil([&over] { return over->load(); });
}

void ShellWindowCore::FinishWork() {
  if (requests == nullptr) return;
  requests->StopTaking();
  // The process is ending: long work gives up rather than hold the exit.
  if (requests->Busy()) RequestStop();
  KeepShowingUntil([this] { return !requests->Busy(); });
}

WindowFrontEnd::WindowFrontEnd(int& argc, char** argv) {
  // A process that has its application already (the tests) keeps it.
  if (QApplication::instance() == nullptr) application = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolvane"));
  QApplication::setWindowIcon(ApplicationIcon());
  // The dialog's own run decides when the process ends.
  QApplication::setQuitOnLastWindowClosed(false);
  windowThread = std::make_shared<WindowThread>();
}

WindowFrontEnd::~WindowFrontEnd() {
  windowThread->Close();
  windowThread.reset();
  application.reset();
}

bool WindowFrontEnd::WaitForExitRequest(int seconds) {
  std::unique_lock<std::mutex> guard(lock);
  if (seconds <= 0) return exitRequested;
  return exitChanged.wait_for(guard, std::chrono::seconds(seconds),
                              [this] { return exitRequested; });
}

void WindowFrontEnd::RequestExit() {
  {
    std::lock_guard<std::mutex> guard(lock);
    exitRequested = true;
  }
  exitChanged.notify_all();
  boxes.SetEnding();
  windowThread->Post([this] {
    // Open boxes close first, the start-up's too; their handlers then
    // return to the window's own loop, which ends.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (dialog != nullptr && dialog != window && dialog->isVisible()) dialog->reject();
    }
    if (window != nullptr && window->isVisible()) window->OnOK();
  });
}

WindowResult WindowFrontEnd::Run(TolvaneCore& core, int startupDelay) {
  if (!core.Initialise(startupDelay)) {
    // The control-file box has been shown; the window goes without being
    // seen, and the listing stays in the log file without closing lines.
    core.WritePendingLog();
    return WindowResult::ControlFileFailed;
  }
  requestThread = std::make_shared<RequestThread>();
  ShellWindowCore view(core, requestThread.get());
  CTolvaneDlg dialog(view);
  dialog.InitialiseWindow();
  boxes.SetParent(&dialog);
  window = &dialog;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (exitRequested) {
      window = nullptr;
      boxes.SetParent(nullptr);
      core.Exit();
      return WindowResult::Exit;
    }
  }

  windowThread->Open();
  // Requests left queued by an earlier run that ended in the middle of a
  // pass have no wake-up waiting for them: they are taken at once.
  requestThread->Post([&core] { core.OnRequestArrived(); });
  // Stand-alone, no request can ever be taken, and the area has no event
  // of Tolvane's to wait on: a listener would only spin.
  if (core.Area().IsAttached()) {
    // The listener is never stopped; what it holds outlives the window.
    // Each wake-up is a pass on the request thread, and the listener waits
    // for it, as for a window message sent synchronously.
    std::shared_ptr<RequestThread> thread = requestThread;
    StartRequestListener(core.Area(), [thread, &core] {
      return thread->RunAndWait([&core] { core.OnRequestArrived(); });
    });
  }

  NotifyServiceReady();
  core.StartStatusPublishing();
  int result = dialog.exec();
  // Escape and the close box leave no work behind either (EXIT has
  // finished it already).
  view.FinishWork();
  core.StopStatusPublishing();
  windowThread->Close();
  boxes.SetParent(nullptr);
  window = nullptr;
  return result == QDialog::Accepted ? WindowResult::Exit : WindowResult::Cancel;
}

}  // namespace tolvane
