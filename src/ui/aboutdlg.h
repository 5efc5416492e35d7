// The About box: the icon, the version label and an OK button, laid out in
// dialog units of its 8-point font.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace tolvane {

inline constexpr const char* AboutTitle = "About Tolvane";
inline constexpr const char* AboutVersionLabel = "Tolvane Version 1.0";

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  QLabel* IconLabel() const { return iconLabel; }
  QLabel* VersionLabel() const { return versionLabel; }
  QPushButton* OkButton() const { return okButton; }

 private:
  QLabel* iconLabel;
  QLabel* versionLabel;
  QPushButton* okButton;
};

}  // namespace tolvane
