/*
 * Lays out the operator's window from fixed dialog units and keeps it in step with the process
 * core, reached through a WindowCore reference. The constructor makes the controls, wires the
 * buttons to member functions and starts a timer; InitialiseWindow follows once the core has its
 * network list, and fills the node lists from it. From then on the progress row is polled, with a
 * fresh status taken on each tick. EXIT goes through OnOK, which waits for the core's work, closes
 * the log and ends the modal run.
 */
#include "ui/tolvanedlg.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <iterator>

#include "common/programidentity.h"
#include "ui/aboutdlg.h"
#include "ui/applicationicon.h"
#include "ui/logview.h"
#include "ui/nodelist.h"

namespace tolvane {

namespace {

// The frame of an owner-drawn drop-down list around its 18-pixel face.
constexpr int NodeListFaceHeight = NodeItemHeight + 6;

// The number is kept as a dynamic property, since a QWidget has no integer id of its own; the
// object name serves lookup with findChild.
void SetControlId(QWidget* widget, int id, const char* name) {
  widget->setProperty("controlId", id);
  widget->setObjectName(QString::fromLatin1(name));
}

}  // namespace

// CustomizeWindowHint switches off the default title-bar buttons, so only the hints named here
// apply and there is no maximise button, in keeping with the fixed size. The core is held by
// reference and used again in the destructor, so it must outlive the dialog.
CTolvaneDlg::CTolvaneDlg(WindowCore& core, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      core(core) {
  setObjectName(QStringLiteral("tolvaneDialog"));
  setFont(DialogFont(10, "Microsoft Sans Serif"));
  // The units are measured from the font just set. Both steps must come before the size and
  // CreateControls, which turn dialog units into pixels with them.
  units = DialogUnits::ForFont(font());
  setFixedSize(units.X(539), units.Y(359));
  setWindowIcon(ApplicationIcon());
  CreateControls();
  core.Log().SetClipboard(&clipboard);

  // The window manager's menu cannot take our entry, so the window offers
  // it in its own context menu and on F1.
  aboutAction = new QAction(QString::fromLatin1(AboutMenuText), this);
  aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
  aboutAction->setShortcutContext(Qt::WindowShortcut);
  connect(aboutAction, &QAction::triggered, this, [this] { ShowAbout(); });
  addAction(aboutAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

// The log holds a pointer to the clipboard member. Clearing it in the body works because members
// are destroyed only after the body has run, so the log is never left with a dangling pointer.
CTolvaneDlg::~CTolvaneDlg() {
  core.Log().SetClipboard(nullptr);
}

// Runs once, from the constructor. The widgets have the dialog or another widget as parent, so Qt
// deletes them and the member pointers own nothing.
void CTolvaneDlg::CreateControls() {
  // Created in tab order.
  exitButton = new QPushButton(QStringLiteral("EXIT"), this);
  SetControlId(exitButton, IdExit, "exitButton");
  exitButton->setGeometry(units.Rect(506, 7, 26, 14));
  exitButton->setDefault(true);

  // A push button whose label runs over several lines.
  transferButton = new QPushButton(this);
  SetControlId(transferButton, IdTransferFile, "transferButton");
  transferButton->setAccessibleName(QStringLiteral("Transfer file"));
  transferButton->setGeometry(units.Rect(335, 10, 29, 23));
  // The button itself has no text, since QPushButton does not wrap its label; hence the accessible
  // name above for screen readers.
  auto* transferLabel = new QLabel(QStringLiteral("Transfer file"), transferButton);
  transferLabel->setObjectName(QStringLiteral("transferLabel"));
  transferLabel->setWordWrap(true);
  transferLabel->setAlignment(Qt::AlignCenter);
  // Without this the label, which covers most of the button, would be the widget that receives the
  // clicks.
  transferLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* transferLayout = new QHBoxLayout(transferButton);
  transferLayout->setContentsMargins(2, 2, 2, 2);
  transferLayout->addWidget(transferLabel);

  fromList = new NodeListBox(IdFromNode, this);
  fromList->setObjectName(QStringLiteral("fromNodeList"));
  // The rectangle's height covers the closed face and the opened list together. Only the face
  // becomes the widget's height; the rest is turned into rows. With 18-pixel items the face is 24,
  // so a 204-pixel rectangle leaves 180 pixels, ten rows. At least one row is kept for very small
  // fonts.
  QRect fromRect = units.Rect(26, 7, 58, 105);
  fromList->setGeometry(fromRect.x(), fromRect.y(), fromRect.width(), NodeListFaceHeight);
  fromList->setMaxVisibleItems(
      std::max(1, (fromRect.height() - NodeListFaceHeight) / NodeItemHeight));

  toList = new NodeListBox(IdToNode, this);
  toList->setObjectName(QStringLiteral("toNodeList"));
  QRect toRect = units.Rect(26, 23, 58, 101);
  toList->setGeometry(toRect.x(), toRect.y(), toRect.width(), NodeListFaceHeight);
  toList->setMaxVisibleItems(std::max(1, (toRect.height() - NodeListFaceHeight) / NodeItemHeight));

  fromPath = new QLineEdit(this);
  SetControlId(fromPath, IdFromPath, "fromPath");
  fromPath->setGeometry(units.Rect(88, 7, 205, 12));

  fromLabel = new QLabel(QStringLiteral("From"), this);
  fromLabel->setObjectName(QStringLiteral("fromLabel"));
  fromLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
  fromLabel->setGeometry(units.Rect(7, 9, 17, 8));

  toLabel = new QLabel(QStringLiteral("To"), this);
  toLabel->setObjectName(QStringLiteral("toLabel"));
  toLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
  toLabel->setGeometry(units.Rect(7, 24, 17, 8));

  toPath = new QLineEdit(this);
  SetControlId(toPath, IdToPath, "toPath");
  toPath->setGeometry(units.Rect(88, 23, 205, 12));

  connectButton = new QPushButton(QStringLiteral("Connect"), this);
  SetControlId(connectButton, IdConnect, "connectButton");
  connectButton->setGeometry(units.Rect(298, 22, 30, 14));

  remoteListing = new QListWidget(this);
  SetControlId(remoteListing, IdRemoteListing, "remoteListing");
  remoteListing->setGeometry(units.Rect(34, 59, 179, 191));
  remoteListing->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  remoteListing->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  logList = new LogView(core.Log(), this);
  logList->setGeometry(units.Rect(266, 54, 260, 270));

  testEmailButton = new QPushButton(QStringLiteral("Test email"), this);
  SetControlId(testEmailButton, IdTestEmail, "testEmailButton");
  testEmailButton->setGeometry(units.Rect(389, 16, 50, 14));

  // The progress row, in the free space under the remote listing: the
  // request in words, a bar, and the amount with rate and time left.
  progressText = new QLabel(this);
  SetControlId(progressText, IdProgressText, "progressText");
  progressText->setGeometry(units.Rect(7, 258, 252, 20));
  progressText->setWordWrap(true);
  progressText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  progressBar = new QProgressBar(this);
  SetControlId(progressBar, IdProgressBar, "progressBar");
  progressBar->setGeometry(units.Rect(7, 281, 252, 10));
  progressBar->setTextVisible(false);
  progressRate = new QLabel(this);
  SetControlId(progressRate, IdProgressRate, "progressRate");
  progressRate->setGeometry(units.Rect(7, 294, 252, 20));
  progressRate->setWordWrap(true);
  progressRate->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  progressTimer = new QTimer(this);
  progressTimer->setInterval(ProgressRowIntervalMs);
  connect(progressTimer, &QTimer::timeout, this, [this] { UpdateProgressRow(); });
  progressTimer->start();
  // Fills the row at once; the first tick comes only after an interval has passed and an event
  // loop is running.
  UpdateProgressRow();

  QWidget* order[] = {exitButton, transferButton, fromList,      toList,  fromPath,
                      toPath,     connectButton,  remoteListing, logList, testEmailButton};
  // Links neighbouring pairs from front to back: ten widgets give nine calls, each placing the
  // second widget after the first.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  // Every push button takes Enter while it has the focus; EXIT takes it
  // otherwise.
  for (QPushButton* button : {exitButton, transferButton, connectButton, testEmailButton})
    button->setAutoDefault(true);
  exitButton->setFocus();

  connect(exitButton, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(transferButton, &QPushButton::clicked, this, [this] { OnTransferFile(); });
  connect(connectButton, &QPushButton::clicked, this, [this] { OnConnect(); });
  connect(testEmailButton, &QPushButton::clicked, this, [this] { OnTestEmail(); });
}

void CTolvaneDlg::InitialiseWindow() {
  setWindowTitle(QString::fromLatin1(ProgramName) + QLatin1Char(' ') +
                 QString::fromStdString(ProgramVersionText()));
  // The node lists are drawn with copies of the "from" list's font.
  normalFont = fromList->font();
  boldFont = normalFont;
  boldFont.setWeight(QFont::Bold);
  fromList->SetFonts(normalFont, boldFont);
  toList->SetFonts(normalFont, boldFont);
  FillNodeList(fromList);
  FillNodeList(toList);
  logList->scrollToBottom();
  setWindowIcon(ApplicationIcon());
  exitButton->setFocus();
}

// Nothing is cleared first, so call it once for a list. The count is clamped to the array's size,
// and a negative one adds nothing. Each node is passed with its index in the network list, the
// number CheckNodeSelection uses to look it up again.
void CTolvaneDlg::FillNodeList(NodeListBox* list) {
  const NetworkList& network = core.Network();
  int count = std::clamp(network.count, 0, static_cast<int>(network.nodes.size()));
  for (int i = 0; i < count; ++i) list->AddNode(network.nodes[static_cast<std::size_t>(i)], i);
  // Leaves the list with no choice, so that CheckNodeSelection can tell an untouched list from a
  // chosen first node.
  list->setCurrentIndex(-1);
}

// The "from" list is tested first, so with both lists empty only its message appears. On
// SelectionNoFrom neither output is written; on SelectionNoTo only fromNode is.
int CTolvaneDlg::CheckNodeSelection(int& fromNode, int& toNode) {
  const NetworkList& network = core.Network();
  auto valid = [&network](int node) { return node >= 0 && node < network.count; };
  if (fromList->currentIndex() < 0 || !valid(fromList->SelectedNode())) {
    Message(NoFromNodeText);
    return SelectionNoFrom;
  }
  fromNode = fromList->SelectedNode();
  if (toList->currentIndex() < 0 || !valid(toList->SelectedNode())) {
    Message(NoToNodeText);
    return SelectionNoTo;
  }
  toNode = toList->SelectedNode();
  bool fromLocal = network.nodes[static_cast<std::size_t>(fromNode)].thisMachine;
  bool toLocal = network.nodes[static_cast<std::size_t>(toNode)].thisMachine;
  // A remote "from" with a local "to" gives -1, the reverse gives 1. The same node chosen in both
  // lists gives 0, as its flag is equal on both sides.
  if (toLocal && !fromLocal) return SelectionDownload;
  if (fromLocal && !toLocal) return SelectionUpload;
  return SelectionNeither;
}

// FinishWork may run an event loop while it waits, so a second click on EXIT or a posted exit
// request can arrive here again. The flag is set before that wait and turns such calls away.
void CTolvaneDlg::OnOK() {
  if (ending) return;
  ending = true;
  // The work in hand is asked to stop and has returned before the log is
  // closed, so that its last lines are in it.
  core.FinishWork();
  core.Log().CloseLog(LogCloseName);
  // Ends exec() with Accepted, which the window's run reports as Exit; Escape ends it with
  // Rejected instead, without passing here.
  accept();
}

// Works from one copy of the status, so the text, the bar and the rate describe the same moment.
void CTolvaneDlg::UpdateProgressRow() {
  RequestStatus status = core.CurrentStatus();
  if (!status.working) {
    progressText->setText(ToQString(StatusSummary(status)));
    // An empty bar needs a range of 0 to 1, because Qt shows a range of 0 to 0 as busy.
    progressBar->setRange(0, 1);
    progressBar->setValue(0);
    progressRate->clear();
    return;
  }
  progressText->setText(ToQString(RequestText(status)));
  if (status.begun && status.total > 0) {
    // Per mille: a bar's range is an int, amounts are not.
    progressBar->setRange(0, 1000);
    // For 1,500,000,000 of 6,000,000,000 the share is 0.25 and the bar stands at 250. The clamp
    // holds the bar at 1000 if more is done than the total announced.
    double share = static_cast<double>(status.done) / static_cast<double>(status.total);
    progressBar->setValue(static_cast<int>(std::clamp(share, 0.0, 1.0) * 1000));
  } else if (status.begun && status.total == 0) {
    // An empty transfer counts as complete: the bar is full, and the division by the total is
    // avoided.
    progressBar->setRange(0, 1);
    progressBar->setValue(1);
  } else {
    // Reached before the work has begun, whatever the total, and also when the total is negative.
    progressBar->setRange(0, 0);  // busy, size not known
  }
  progressRate->setText(ToQString(ProgressLine(status)));
}

// exec() runs its own event loop, so the progress timer goes on while the box is open. An exit
// request rejects the box as a visible dialog other than the window.
void CTolvaneDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}

// Belongs on the window's thread, as it opens a widget; the text is taken as UTF-8.
void CTolvaneDlg::Message(const std::string& text) {
  ShowMessageBox(this, text, MessageBoxIcon::None);
}

}  // namespace tolvane
