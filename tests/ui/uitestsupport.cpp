#include "uitestsupport.h"

#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <cstdlib>

#include "ui/qtplatform.h"

namespace tolvane::test {

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  const char* platform = std::getenv("TOLVANE_UI_TEST_PLATFORM");
  setenv("QT_QPA_PLATFORM", platform != nullptr && *platform != '\0' ? platform : "offscreen", 1);
  static char runtimeTemplate[] = "/tmp/tolvane-ui-runtime-XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (const char* runtime = mkdtemp(runtimeTemplate)) setenv("XDG_RUNTIME_DIR", runtime, 1);
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
  // The folder is empty unless Qt put a socket there; it goes with the process.
  std::atexit([] { rmdir(runtimeTemplate); });
}

ModalAnswerer::ModalAnswerer() {
  // A fixture's answerer is made before its SetUp; the timer needs the application.
  EnsureApplication();
  QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
  timer.start(10);
}

ModalAnswerer::~ModalAnswerer() {
  timer.stop();
}

void ModalAnswerer::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr) {
    // Some platforms do not report the box as the active modal widget
    // until it is active; look for a visible one.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget->isModal() && qobject_cast<QMessageBox*>(widget)) {
        modal = widget;
      }
    }
  }
  if (modal == nullptr || !modal->isVisible()) return;
  // The window under test runs modally itself in some tests; only boxes and
  // dialogs over it are answered.
  if (modal->parentWidget() == nullptr && qobject_cast<QMessageBox*>(modal) == nullptr &&
      modal->objectName() != QStringLiteral("aboutBox")) {
    return;
  }
  qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (modal != seen) {
    seen = modal;
    seenSince = now;
  }
  if (now - seenSince < holdMs) return;
  // The box is answered once.
  seen = nullptr;
  titles.push_back(FromQString(modal->windowTitle()));
  if (beforeAnswer) beforeAnswer(modal);
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    texts.push_back(FromQString(box->text()));
    icons.push_back(box->icon());
    box->button(QMessageBox::Ok)->click();
  } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
    dialog->accept();
  }
}

NetworkNode MakeNode(const std::string& name, bool thisMachine, int protocol,
                     const std::string& server) {
  NetworkNode node;
  node.name = name;
  node.thisMachine = thisMachine;
  node.protocol = protocol;
  node.serverName = server;
  return node;
}

TestCore::TestCore(const std::string& logDirectory) {
  if (!logDirectory.empty()) {
    log.State().current.directory = logDirectory;
    log.StartLogFile();
  }
}

void TestCore::AddNode(const NetworkNode& node) {
  if (network.count >= MaxNetworkNodes) return;
  network.nodes[static_cast<std::size_t>(network.count)] = node;
  if (node.protocol == ProtocolSmtp && mailNode < 0) mailNode = network.count;
  ++network.count;
}

int TestCore::ConnectToNode(int node, std::string* errorText) {
  ++connects;
  ftp.Close();
  const NetworkNode& target = network.nodes[static_cast<std::size_t>(node)];
  int error = ftp.Open(target.serverName, target.userName, target.passwordRemote);
  if (error != 0 && errorText != nullptr) *errorText = ftp.ErrorText();
  return error;
}

int TestCore::OpenRemoteDirectory(int node, std::string_view directory) {
  int error = ConnectToNode(node, nullptr);
  if (error != 0) return error;
  return ftp.ChangeDirectory(directory);
}

std::vector<QRgb> PixelsIn(const QImage& image, const QRect& rect) {
  std::vector<QRgb> pixels;
  QRect clipped = rect.intersected(image.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y)
    for (int x = clipped.left(); x <= clipped.right(); ++x) pixels.push_back(image.pixel(x, y));
  return pixels;
}

}  // namespace tolvane::test
