// Helpers of the window's tests: one QApplication on the offscreen
// platform, an answerer for modal boxes, and a small core to show.
#pragma once

#include <QImage>
#include <QObject>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "control/controlfileread.h"
#include "log/log.h"
#include "ui/windowcore.h"

class QWidget;

namespace tolvane::test {

// Makes the test process's QApplication once: offscreen platform (unless
// TOLVANE_UI_TEST_PLATFORM names another), XDG_RUNTIME_DIR a private 0700
// folder.
void EnsureApplication();

// Answers every modal box that opens while it lives: records its text and
// presses its default button (OK). `beforeAnswer` may act while the box is
// open; a box stays open for `holdMs` first.
class ModalAnswerer {
 public:
  ModalAnswerer();
  ~ModalAnswerer();
  ModalAnswerer(const ModalAnswerer&) = delete;
  ModalAnswerer& operator=(const ModalAnswerer&) = delete;

  std::vector<std::string> texts;   // message boxes' texts, in order
  std::vector<std::string> titles;  // every modal window's title
  std::vector<int> icons;           // message boxes' icons (QMessageBox::Icon)
  std::function<void(QWidget*)> beforeAnswer;
  int holdMs = 0;

 private:
  void Poll();
  QTimer timer;
  QWidget* seen = nullptr;
  qint64 seenSince = 0;
};

// A node of the network list.
NetworkNode MakeNode(const std::string& name, bool thisMachine, int protocol = ProtocolFtp,
                     const std::string& server = "");

// A core with a log whose file goes to `logDirectory`, and a network list.
class TestCore : public WindowCore {
 public:
  explicit TestCore(const std::string& logDirectory = "");
  void AddNode(const NetworkNode& node);

  RunningLog& Log() override { return log; }
  const NetworkList& Network() const override { return network; }
  int MailNode() const override { return mailNode; }
  int ConnectToNode(int node, std::string* errorText) override;
  int OpenRemoteDirectory(int node, std::string_view directory) override;
  FtpClient& Ftp() override { return ftp; }
  RequestStatus CurrentStatus() const override { return status; }

  RunningLog log;
  NetworkList network;
  int mailNode = -1;
  FtpClient ftp;
  int connects = 0;      // connections attempted
  RequestStatus status;  // what the progress row is shown
};

// Pixels of `image` inside `rect`.
std::vector<QRgb> PixelsIn(const QImage& image, const QRect& rect);

}  // namespace tolvane::test
