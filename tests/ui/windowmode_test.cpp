// The window on the process core: requests reach the window's thread from
// the listener, also while a message box is open; the window's start-up
// and its ways out through WindowFrontEnd.
#include "ui/windowmode.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/programidentity.h"
#include "control/controlfilewrite.h"
#include "messaging/messagearea.h"
#include "platform/executablepath.h"
#include "shell/tolvanecore.h"
#include "testsupport.h"
#include "ui/tolvanedlg.h"
#include "ui/windowthread.h"
#include "uitestsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::EnsureApplication;
using test::ModalAnswerer;

// Widgets, timers and QTest::qWait all need a QApplication, so the fixture makes sure of one
// before the body of each case.
class WindowModeTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApplication(); }
};

// With the search position fixed at 0, rfind can match only at the beginning of the line, so this
// is a prefix test. An empty log gives false.
bool HasLineStarting(RunningLog& log, const std::string& start) {
  for (std::size_t i = 0; i < log.LineCount(); ++i)
    if (log.Line(i).text.rfind(start, 0) == 0) return true;
  return false;
}

// The same work is offered three times: from another thread before Open, from another thread after
// it, and from the window's own thread. Only the second offer is to be taken.
TEST_F(WindowModeTest, WorkFromAnotherThreadRunsOnTheWindowThreadAndWaits) {
  WindowThread windowThread;
  std::atomic<bool> ran{false};
  bool onWindowThread = false;
  auto work = [&] {
    onWindowThread = QThread::currentThread() == QApplication::instance()->thread();
    ran = true;
  };
  // Closed: nothing runs.
  bool taken = true;
  // taken starts as true, so the check below proves that RunAndWait answered false. It is a plain
  // bool and may be read only after the join.
  std::thread before([&] { taken = windowThread.RunAndWait(work); });
  before.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(ran);
  // Open: runs, and the caller waits for it.
  windowThread.Open();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    taken = windowThread.RunAndWait(work);
    returned = true;
  });
  // The test's thread is the window's thread, and the work runs only while it handles events.
  // Joining straight away would deadlock: the caller waits for the work, and this thread for the
  // caller. 500 rounds of 5 ms allow about 2.5 s.
  for (int i = 0; i < 500 && !returned; ++i) QTest::qWait(5);
  caller.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onWindowThread);
  EXPECT_FALSE(windowThread.RunAndWait(work)) << "never from the window's own thread";
}

// What lives as long as the request listener, which is never stopped.
struct ServedStation {
  // Members are built in the order of declaration, so area and startBoxes stand before the core
  // that is constructed from them.
  CMessageArea area{ProgramName};
  StderrMessageBoxes startBoxes;
  TolvaneCore core{area, startBoxes};
  WindowThread windowThread;
};

TEST_F(WindowModeTest, RequestIsServedWhileAMessageBoxIsOpen) {
  test::PrivateNamespace names;
  CMessageArea drovan("Drovan");
  // The station attaches by the same name further down, so the Drovan side has to create the area
  // and fill in its header first.
  ASSERT_EQ(drovan.Create(65536, MessageAreaName), 0);
  drovan.InitializeHeader();
  auto* station = new ServedStation;  // kept for the listener
  ASSERT_EQ(station->area.Attach(MessageAreaName, Tolvane), 0);
  ShellWindowCore view(station->core);
  CTolvaneDlg dialog(view);
  dialog.InitialiseWindow();
  dialog.show();
  station->windowThread.Open();
  // The callback runs on the listener's thread and captures only the station pointer, by value,
  // and none of this case's locals, because the listener outlives them.
  StartRequestListener(station->area, [station] {
    return station->windowThread.RunAndWait([station] { station->core.OnRequestArrived(); });
  });

  ModalAnswerer boxes;
  bool replied = false;
  bool boxOpenMeanwhile = false;
  std::int32_t serial = 0;
  // This runs on the window's thread while the box is open. An ASSERT in here leaves only the
  // lambda, so the checks after the click still run.
  boxes.beforeAnswer = [&](QWidget* box) {
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = OpNoOp;
    request.wantsReply = 1;
    ASSERT_EQ(drovan.Enqueue(request, true), 0);
    // The serial is read after Enqueue, and Dequeue below uses it to pick out the reply to this
    // very request.
    serial = request.serial;
    CMessage reply;
    // The listener's work needs this thread, which the lambda is holding, so each round handles
    // events before it looks for the reply. Without a reply, 1000 rounds with a 2 ms pause give up
    // after 2 s or more.
    for (int i = 0; i < 1000 && !replied; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      replied = drovan.Dequeue(Drovan, Tolvane, serial, reply);
      if (!replied) QThread::msleep(2);
    }
    boxOpenMeanwhile = box->isVisible();
  };
  // The checks below rely on the click returning only once the modal box has been answered.
  QTest::mouseClick(dialog.TransferButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{NoConnectionText}));
  EXPECT_TRUE(replied) << "the reply came while the box was open";
  EXPECT_TRUE(boxOpenMeanwhile);
  EXPECT_TRUE(HasLineStarting(station->core.Log(), "* Received message from Drovan: op=NoOp"));
  // The listener goes on after the case, so the window thread is closed before the dialog and its
  // view are destroyed.
  station->windowThread.Close();
  dialog.hide();
}

TEST_F(WindowModeTest, ExitRequestClosesAStartUpBoxAndLaterBoxesDoNotWait) {
  int argc = 1;
  char name[] = "tolvane";
  char* argv[] = {name, nullptr};
  WindowFrontEnd frontEnd(argc, argv);
  ModalAnswerer boxes;
  boxes.holdMs = 20000;  // nobody answers
  // The timer needs a running event loop, and here that is the one inside the box. It must
  // therefore be set before Show blocks.
  QTimer::singleShot(200, [&frontEnd] {
    // As the signal thread does on SIGTERM.
    std::thread([&frontEnd] { frontEnd.RequestExit(); }).detach();
  });
  QElapsedTimer elapsed;
  elapsed.start();
  frontEnd.Boxes().Show(AttachFailedText(1), MessageBoxIcon::Information);
  // The answerer would hold the box for 20000 ms, so a return within 10000 ms shows that the exit
  // request closed it.
  EXPECT_LT(elapsed.elapsed(), 10000);
  // A wait of 0 seconds only asks whether the request is still remembered, after the box has
  // already reacted to it.
  EXPECT_TRUE(frontEnd.WaitForExitRequest(0));
  elapsed.restart();
  frontEnd.Boxes().Show("no longer shown", MessageBoxIcon::None);
  EXPECT_LT(elapsed.elapsed(), 1000);
}

// The control file beside the executable, written from its plain form.
void WriteControlFile(const fs::path& file) {
  std::string plain =
      "// Tolvane control file of the window's tests\n"
      "MessageDirectory \"/data/messages\"\n"
      "Network\n"
      "NetworkEntry * \"station\" \"127.0.0.1:1\" \"user\" \"secret\" \"local\" \"a@b\" "
      "\"c@d\" 1 1\n"
      "NetworkEntry \"archive\" \"127.0.0.1:2\" \"user\" \"secret\" \"local\" \"a@b\" \"c@d\" "
      "1 1\n"
      "EndNetwork\n";
  std::string text, error;
  // A failed ASSERT returns from this helper only; the calling test goes on, then without a
  // control file.
  ASSERT_TRUE(EncryptControlPlainForm(plain, text, error)) << error;
  test::WriteWholeFile(file, text);
}

// Both start-ups in one case: they share the executable's folder, where the
// control file lies.
TEST_F(WindowModeTest, RunStopsOnTheControlFileAndEndsTheExitWayOnRequest) {
  fs::path folder = fs::path(ExecutablePath()).parent_path();
  fs::path controlFile = folder / "TolvaneControlFile.txt";
  // A file left by an aborted run would spoil the first half, which needs it absent. remove does
  // not throw when there is nothing to delete.
  fs::remove(controlFile);
  int argc = 1;
  char name[] = "tolvane";
  char* argv[] = {name, nullptr};
  WindowFrontEnd frontEnd(argc, argv);

  {
    SCOPED_TRACE("no control file");
    CMessageArea area(ProgramName);
    TolvaneCore core(area, frontEnd.Boxes());
    ModalAnswerer boxes;
    EXPECT_EQ(frontEnd.Run(core, 0), WindowResult::ControlFileFailed);
    // The size is asserted, not just expected, because the lines below index the second box.
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[1], ControlFileFailedText());
    EXPECT_EQ(boxes.icons[1], QMessageBox::Critical);
    EXPECT_EQ(frontEnd.Window(), nullptr) << "the window was never shown";
    // The second half gathers the Tolvane .txt files of this folder, and this log would mix with
    // them.
    fs::remove(LogFilePath(core.Log().State().current));
  }

  SCOPED_TRACE("EXIT asked for while a box is open");
  WriteControlFile(controlFile);
  // Stand-alone: no listener is started, so nothing outlives the case.
  CMessageArea standAlone(ProgramName);
  TolvaneCore stationCore(standAlone, frontEnd.Boxes());
  TolvaneCore* core = &stationCore;
  ModalAnswerer boxes;
  boxes.holdMs = 20000;  // the box stays open until the exit closes it
  bool boxShown = false;
  std::string title;
  QTimer::singleShot(200, [&] {
    ASSERT_NE(frontEnd.Window(), nullptr);
    title = frontEnd.Window()->windowTitle().toStdString();
    // The inner timer is set before the click, because the click does not return while the box is
    // open. It then fires inside the box's own event loop, about 200 ms later.
    QTimer::singleShot(200, [&] {
      // The window itself runs modally, so with no box over it the active modal widget would be
      // the window.
      boxShown = QApplication::activeModalWidget() != frontEnd.Window();
      // As the signal thread does on SIGTERM.
      std::thread([&frontEnd] { frontEnd.RequestExit(); }).detach();
    });
    QTest::mouseClick(frontEnd.Window()->TransferButton(), Qt::LeftButton);
  });
  QElapsedTimer elapsed;
  elapsed.start();
  WindowResult result = frontEnd.Run(*core, 3);
  EXPECT_EQ(result, WindowResult::Exit);
  EXPECT_LT(elapsed.elapsed(), 15000);
  EXPECT_TRUE(boxShown);
  EXPECT_EQ(title, "Tolvane v0.07  12/16/13");
  EXPECT_TRUE(core->Log().State().current.fileName.empty()) << "EXIT closed the log";
  std::string lines;
  // After the exit the log no longer has a current file name, so the log is found by its extension
  // and name. The order of the entries is unspecified, hence the checks only search the joined
  // text.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".txt" && file != "TolvaneControlFile.txt" &&
        file.find("Tolvane") != std::string::npos) {
      lines += test::ReadWholeFile(entry.path());
      fs::remove(entry.path());
    }
  }
  EXPECT_NE(lines.find("Startup delay was 3 sec"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Tolvane is running stand-alone"), std::string::npos);
  EXPECT_NE(lines.find("* END OF LOG *"), std::string::npos);
  fs::remove(controlFile);
}

}  // namespace
}  // namespace tolvane
