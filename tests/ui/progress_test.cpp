// The window during long work: the request runs on the request thread, the
// window keeps painting, its progress row follows the request, and EXIT in
// the middle of it stops the work and closes the log at once. Tolvane's
// whole window start-up (WindowFrontEnd::Run) over a real station: the
// area made by the test as the coordinator, the control file in a station
// folder of the test's own, a real sshd for the upload.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/programidentity.h"
#include "control/controlfilewrite.h"
#include "files/interrupted.h"
#include "messaging/messagearea.h"
#include "messaging/sendarguments.h"
#include "platform/stationfolder.h"
#include "platform/stoprequest.h"
#include "shell/tolvanecore.h"
#include "testservers.h"
#include "testsupport.h"
#include "ui/tolvanedlg.h"
#include "ui/windowmode.h"
#include "uitestsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::EnsureApplication;

// What the progress row showed, each time the test's timer looked.
struct RowSeen {
  qint64 at;  // ms since the request was sent
  std::string text;
  std::string rate;
  int bar;
  int barMaximum;
  bool working;
};

// A station for the window: its folder with the control file, the area
// made by the test as the coordinator, and the process-wide objects that
// the listener (never stopped) keeps using, all left to the process's end.
struct WindowStation {
  test::PrivateNamespace names;
  test::TempDir folder;
  CMessageArea drovan{"Drovan"};
  CMessageArea area{ProgramName};
  StderrMessageBoxes startBoxes;

  explicit WindowStation(const std::vector<std::string>& networkLines) {
    std::string plain =
        "// Tolvane control file of the window's progress tests\n"
        "MessageDirectory \"/data/messages\"\n"
        "Network\n"
        "NetworkEntry * \"station\" \"127.0.0.1:1\" \"user\" \"secret\" "
        "\"local\" \"a@b\" \"c@d\" 1 1\n";
    for (const std::string& line : networkLines) plain += line + "\n";
    plain += "EndNetwork\n";
    std::string text, error;
    EXPECT_TRUE(EncryptControlPlainForm(plain, text, error)) << error;
    test::WriteWholeFile(folder / "TolvaneControlFile.txt", text);
    SetStationFolder(ChooseStationFolder(folder.str()));
    EXPECT_EQ(drovan.Create(65536, MessageAreaName), 0);
    drovan.InitializeHeader();
    EXPECT_EQ(area.Attach(MessageAreaName, Tolvane), 0);
  }

  std::int32_t Send(std::int32_t op, const std::vector<std::string>& strings) {
    CMessage request;
    request.to = Tolvane;
    request.from = Drovan;
    request.op = op;
    request.wantsReply = 1;
    std::string text;
    for (const std::string& s : strings) text += s + '\0';
    std::int32_t serial = 0;
    EXPECT_EQ(SendArguments(drovan, request, text, PieceDataCapacity, 0, serial), 0);
    return serial;
  }
  bool Replied(std::int32_t serial) {
    CMessage reply;
    return drovan.Dequeue(Drovan, Tolvane, serial, reply);
  }
  // The window's front end and the core it shows, for the case's life.
  int argc = 1;
  char name[8] = "tolvane";
  char* argv[2] = {name, nullptr};
  TolvaneCore* NewCore(WindowFrontEnd& frontEnd) { return new TolvaneCore(area, frontEnd.Boxes()); }

  std::string LogFileText() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.path().filename().string().rfind("Tolvane_", 0) == 0)
        text += test::ReadWholeFile(entry.path());
    return text;
  }
};

// Looks at the window every 50 ms while `Run` shows it, until `done`.
class RowWatcher {
 public:
  RowWatcher(WindowFrontEnd& frontEnd, std::function<bool(RowWatcher&)> step)
      : frontEnd(frontEnd), step(std::move(step)) {
    QObject::connect(&timer, &QTimer::timeout, [this] { Look(); });
    timer.start(50);
    clock.start();
  }
  std::vector<RowSeen> seen;
  qint64 longestGap = 0;  // the longest the window's thread took between two looks
  QElapsedTimer clock;
  WindowFrontEnd& frontEnd;

 private:
  void Look() {
    qint64 now = clock.elapsed();
    if (last >= 0) longestGap = std::max(longestGap, now - last);
    last = now;
    CTolvaneDlg* window = frontEnd.Window();
    if (window == nullptr) return;
    seen.push_back({now, window->ProgressText()->text().toStdString(),
                    window->ProgressRate()->text().toStdString(), window->ProgressBar()->value(),
                    window->ProgressBar()->maximum(), false});
    if (!step(*this)) timer.stop();
  }
  std::function<bool(RowWatcher&)> step;
  QTimer timer;
  qint64 last = -1;
};

std::vector<std::string> Distinct(const std::vector<RowSeen>& seen, std::string RowSeen::*field,
                                  const std::string& prefix) {
  std::vector<std::string> texts;
  for (const RowSeen& row : seen)
    if ((row.*field).rfind(prefix, 0) == 0 && (texts.empty() || texts.back() != row.*field))
      texts.push_back(row.*field);
  return texts;
}

TEST(WindowProgress, ExitDuringALongPackStopsItAndClosesTheLog) {
  EnsureApplication();
  auto* station = new WindowStation({});  // kept for the listener
  // One packing thread and incompressible files: the pack takes a while.
  setenv("TOLVANE_FILE_THREADS", "1", 1);
  fs::path input = station->folder / "frames";
  fs::create_directories(input);
  std::string block(1 << 20, '\0');
  std::mt19937_64 random(11);
  for (char& c : block) c = static_cast<char>(random());
  for (int i = 0; i < 400; ++i)
    std::ofstream(input / ("frame" + std::to_string(1000 + i) + ".fit"), std::ios::binary) << block;
  fs::path output = station->folder / "packed";
  fs::create_directories(output);

  WindowFrontEnd frontEnd(station->argc, station->argv);
  TolvaneCore* core = station->NewCore(frontEnd);
  std::int32_t serial = 0;
  qint64 exitClickedAt = -1;
  bool workingAtClick = false;
  QElapsedTimer sinceClick;
  RowWatcher watcher(frontEnd, [&](RowWatcher& w) {
    if (serial == 0) {
      serial =
          station->Send(OpCompressFile, {input.string(), "*.fit", output.string(), "frames.zip"});
      w.clock.restart();
      return true;
    }
    RequestStatus status = core->CurrentStatus();
    w.seen.back().working = status.working;
    // EXIT once the row has shown the pack in hand and moving.
    const std::string packing = "CompressFile serial " + std::to_string(serial) + " from Drovan";
    if (exitClickedAt < 0 && status.working && status.done >= 5 &&
        !Distinct(w.seen, &RowSeen::text, packing).empty() &&
        Distinct(w.seen, &RowSeen::rate, "").size() >= 2) {
      workingAtClick = true;
      exitClickedAt = w.clock.elapsed();
      sinceClick.start();
      QTest::mouseClick(frontEnd.Window()->ExitButton(), Qt::LeftButton);
      return false;
    }
    return w.clock.elapsed() < 120000;
  });
  WindowResult result = frontEnd.Run(*core, 0);
  qint64 exitTook = sinceClick.isValid() ? sinceClick.elapsed() : -1;

  EXPECT_EQ(result, WindowResult::Exit);
  ASSERT_GE(exitClickedAt, 0) << "the pack was seen in hand";
  EXPECT_TRUE(workingAtClick);
  EXPECT_LT(exitTook, 2000) << "EXIT ended the run within 2 s";
  EXPECT_TRUE(StopRequested());
  std::string packing = "CompressFile serial " + std::to_string(serial) + " from Drovan";
  EXPECT_FALSE(Distinct(watcher.seen, &RowSeen::text, packing).empty())
      << "the row said what was in hand";
  EXPECT_GE(Distinct(watcher.seen, &RowSeen::rate, "").size(), 2u) << "and moved";
  EXPECT_LT(watcher.longestGap, 2000) << "the window's thread kept taking its timer";
  EXPECT_TRUE(core->Log().State().current.fileName.empty()) << "EXIT closed the log";
  std::string log = station->LogFileText();
  EXPECT_NE(log.find("* Received message from Drovan: op=CompressFile"), std::string::npos);
  EXPECT_NE(log.find("File compress of " + std::to_string(FileServiceInterrupted) + " files"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("* END OF LOG *"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(output))
    ADD_FAILURE() << "left behind: " << entry.path();
  unsetenv("TOLVANE_FILE_THREADS");
}

TEST(WindowProgress, RowFollowsALongUploadWhileTheWindowStaysAlive) {
  EnsureApplication();
  // A stop is for the process's life: one from an earlier case run in this
  // process would still be there.
  const bool stoppedBefore = StopRequested();
  test::SshServer ssh;
  ASSERT_TRUE(ssh.Start()) << ssh.Error();
  setenv("TOLVANE_KNOWN_HOSTS", ssh.knownHostsFile().c_str(), 1);
  // Held to 48 MiB/s, the upload takes a few seconds however fast the
  // machine: long enough for the row to show a rate and the time left.
  setenv("TOLVANE_BANDWIDTH_LIMIT", "48M", 1);
  auto* station = new WindowStation({"NetworkEntry \"archive\" \"sftp:" + ssh.ServerText() +
                                     "\" \"" + ssh.user() + "\" \"" + ssh.password() +
                                     "\" \"local\" \"a@b\" \"c@d\" 1 1"});
  constexpr std::int64_t Size = 128LL << 20;  // sparse: no disk is spent on it
  fs::path source = station->folder / "big.raw";
  { std::ofstream(source, std::ios::binary); }
  fs::resize_file(source, Size);
  fs::path remote = ssh.MakeHomeFolder("incoming");

  WindowFrontEnd frontEnd(station->argc, station->argv);
  TolvaneCore* core = station->NewCore(frontEnd);
  std::int32_t serial = 0;
  bool replied = false;
  bool shot = false;
  RowWatcher watcher(frontEnd, [&](RowWatcher& w) {
    if (serial == 0) {
      serial = station->Send(
          OpSendFile, {station->folder.str(), "big.raw", "archive", remote.string(), "big.raw"});
      w.clock.restart();
      return true;
    }
    CTolvaneDlg* window = frontEnd.Window();
    // The picture for the docs, half way.
    if (!shot && w.seen.back().barMaximum == 1000 && w.seen.back().bar >= 300 &&
        !w.seen.back().rate.empty() && w.seen.back().rate.find("/s") != std::string::npos) {
      shot = true;
      QImage picture = window->grab().toImage();
      picture.save(QString::fromStdString(
          (fs::path(TOLVANE_BINARY_DIR) / "tests" / "ui" / "window-transfer.png").string()));
    }
    if (!replied) replied = station->Replied(serial);
    // Once the reply is in and the row has gone back to idle, EXIT.
    if ((replied && w.seen.back().text.rfind("idle", 0) == 0) || w.clock.elapsed() > 120000) {
      window->OnOK();
      return false;
    }
    return true;
  });
  WindowResult result = frontEnd.Run(*core, 0);
  EXPECT_EQ(result, WindowResult::Exit);
  ASSERT_TRUE(replied);
  fs::remove(remote / "big.raw");

  std::string sending = "SendFile serial " + std::to_string(serial) +
                        " from Drovan: " + source.string() + " to archive";
  EXPECT_EQ(Distinct(watcher.seen, &RowSeen::text, sending).size(), 1u);
  std::vector<int> bars;
  for (const RowSeen& row : watcher.seen)
    if (row.text == sending && row.barMaximum == 1000) bars.push_back(row.bar);
  ASSERT_GE(bars.size(), 2u);
  EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end()));
  EXPECT_LT(bars.front(), bars.back()) << "the bar moved";
  std::vector<std::string> amounts = Distinct(watcher.seen, &RowSeen::rate, "");
  EXPECT_GE(amounts.size(), 2u);
  bool rateShown = false;
  for (const std::string& amount : amounts)
    rateShown = rateShown || (amount.find(" of 128 MiB (") != std::string::npos &&
                              amount.find("/s") != std::string::npos);
  EXPECT_TRUE(rateShown) << "amount, rate and time left";
  EXPECT_LT(watcher.longestGap, 2000);
  EXPECT_EQ(watcher.seen.back().text, "idle, 0 requests waiting");
  if (!stoppedBefore) {
    EXPECT_FALSE(StopRequested()) << "an EXIT with nothing in hand stops nothing";
  }
  unsetenv("TOLVANE_BANDWIDTH_LIMIT");
  unsetenv("TOLVANE_KNOWN_HOSTS");
}

}  // namespace
}  // namespace tolvane
