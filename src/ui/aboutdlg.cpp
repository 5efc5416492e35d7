/*
 * Builds a modal box of fixed size entirely in its constructor, placing an icon, a version text
 * and an OK button by dialog units. The font has to be set first, because the units are measured
 * from it and the later positions are scaled by them.
 */
#include "ui/aboutdlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/applicationicon.h"
#include "ui/dialogunits.h"

namespace tolvane {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("aboutBox"));
  setWindowTitle(QString::fromLatin1(AboutTitle));
  setModal(true);
  setFont(DialogFont(8, "MS Shell Dlg 2"));
  // With a base width of 6 pixels, for example, the 235 units across become 352.5, rounded to 353
  // pixels.
  DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(235), du.Y(55));

  // An icon control draws the icon at its own size from its top left
  // corner, whatever size the template gives it.
  iconLabel = new QLabel(this);
  iconLabel->setObjectName(QStringLiteral("aboutIcon"));
  iconLabel->setPixmap(ApplicationIconPixmap(32));
  iconLabel->setGeometry(du.X(11), du.Y(17), 32, 32);

  versionLabel = new QLabel(QString::fromLatin1(AboutVersionLabel), this);
  versionLabel->setObjectName(QStringLiteral("aboutVersion"));
  versionLabel->setGeometry(du.Rect(40, 10, 119, 8));

  okButton = new QPushButton(QStringLiteral("OK"), this);
  okButton->setObjectName(QStringLiteral("aboutOk"));
  okButton->setProperty("controlId", 1);
  okButton->setGeometry(du.Rect(178, 7, 50, 16));
  okButton->setDefault(true);
  // Closes the box with the accepted result; as the default button it also answers Enter.
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  okButton->setFocus();
}

}  // namespace tolvane
