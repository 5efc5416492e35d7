#include "ui/windowmode.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <chrono>

#include "platform/servicemanager.h"
#include "shell/tolvanecore.h"
#include "ui/applicationicon.h"
#include "ui/tolvanedlg.h"

namespace tolvane {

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
  ShellWindowCore view(core);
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
  // pass have no wake-up waiting for them: they are taken once the window
  // is up.
  QTimer::singleShot(0, &dialog, [&core] { core.OnRequestArrived(); });
  // Stand-alone, no request can ever be taken, and the area has no event
  // of Tolvane's to wait on: a listener would only spin.
  if (core.Area().IsAttached()) {
    // The listener is never stopped; what it holds outlives the window.
    std::shared_ptr<WindowThread> thread = windowThread;
    StartRequestListener(core.Area(), [thread, &core] {
      return thread->RunAndWait([&core] { core.OnRequestArrived(); });
    });
  }

  NotifyServiceReady();
  int result = dialog.exec();
  windowThread->Close();
  boxes.SetParent(nullptr);
  window = nullptr;
  return result == QDialog::Accepted ? WindowResult::Exit : WindowResult::Cancel;
}

}  // namespace tolvane
