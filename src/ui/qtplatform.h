// The window's side of the platform layer: message boxes shown with
// QMessageBox and the log's clipboard copy on QClipboard.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>

#include "log/log.h"
#include "platform/messagebox.h"

namespace tolvane {

// Modal boxes with the one button OK, titled with the program's name, over
// the given window (none before the window exists). Their loop keeps
// serving requests that the listener hands to the window.
class QtMessageBoxes final : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget* parent = nullptr) : parent(parent) {}
  void SetParent(QWidget* window) { parent = window; }
  // Once the process is ending, boxes go to standard error and are
  // answered at once, as without a window.
  void SetEnding() { ending = true; }
  void Show(std::string_view text, MessageBoxIcon icon) override;

 private:
  QPointer<QWidget> parent;
  std::atomic<bool> ending{false};
  StderrMessageBoxes fallback;
};

// Shows one box; the window's own messages have no icon.
void ShowMessageBox(QWidget* parent, std::string_view text,
                    MessageBoxIcon icon = MessageBoxIcon::None);

// CloseLog's copy of the log goes to the clipboard of the desktop session.
class QtClipboard final : public LogClipboard {
 public:
  bool CopyText(const std::string& text) override;
};

// 8-bit texts of the core are UTF-8 on Linux.
QString ToQString(std::string_view text);
std::string FromQString(const QString& text);

}  // namespace tolvane
