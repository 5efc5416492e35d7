#include "ui/qtplatform.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>

#include "common/programidentity.h"

namespace tolvane {

QString ToQString(std::string_view text) {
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
  ShowMessageBox(parent.data(), text, icon);
}

bool QtClipboard::CopyText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->setText(ToQString(text));
  return true;
}

}  // namespace tolvane
