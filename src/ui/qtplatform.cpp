/*
 * Converts text between UTF-8 and QString, shows modal message boxes and puts text on the
 * clipboard. Show goes through ShowMessageBox until the ending flag is set, and from then on
 * through the fallback. CopyText does its work on the application's thread, whichever thread calls
 * it.
 */
#include "ui/qtplatform.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QThread>

#include "common/programidentity.h"

namespace tolvane {

QString ToQString(std::string_view text) {
  // The length is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) {
  return text.toUtf8().toStdString();
}

void ShowMessageBox(QWidget* parent, std::string_view text, MessageBoxIcon icon) {
  QMessageBox::Icon shown = QMessageBox::NoIcon;
  switch (icon) {
    case MessageBoxIcon::None:
      shown = QMessageBox::NoIcon;
      break;
    case MessageBoxIcon::Information:
      shown = QMessageBox::Information;
      break;
    case MessageBoxIcon::Warning:
      shown = QMessageBox::Warning;
      break;
    case MessageBoxIcon::Error:
      shown = QMessageBox::Critical;
      break;
  }
  QMessageBox box(shown, QString::fromLatin1(ProgramName), ToQString(text), QMessageBox::Ok,
                  parent);
  box.setObjectName(QStringLiteral("messageBox"));
  // The texts are the program's own, shown as written, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtMessageBoxes::Show(std::string_view text, MessageBoxIcon icon) {
  if (ending) {
    fallback.Show(text, icon);
    return;
  }
  // The QPointer turns null when the window is destroyed, so a late box has no parent instead of a
  // dangling one.
  ShowMessageBox(parent.data(), text, icon);
}

bool QtClipboard::CopyText(const std::string& text) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  bool copied = false;
  // Capturing by reference works because both ways of running this finish before CopyText returns.
  // A blocking queued call from the application's own thread would deadlock, hence the direct call
  // there.
  auto copy = [&] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    clipboard->setText(ToQString(text));
    copied = true;
  };
  // The clipboard belongs to the window's thread; a LogClose request on
  // the request thread hands the copy over and waits for it.
  if (QThread::currentThread() == application->thread())
    copy();
  else
    QMetaObject::invokeMethod(application, copy, Qt::BlockingQueuedConnection);
  return copied;
}

}  // namespace tolvane
