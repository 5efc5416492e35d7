// The window itself: controls, texts, ids, tab order and layout; the node
// lists; the log view; EXIT and the other ways out; the About box.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <filesystem>

#include "requeststatuses.h"
#include "testsupport.h"
#include "ui/aboutdlg.h"
#include "ui/applicationicon.h"
#include "ui/dialogunits.h"
#include "ui/logview.h"
#include "ui/nodelist.h"
#include "ui/tolvanedlg.h"
#include "uitestsupport.h"

namespace tolvane {
namespace {

using test::EnsureApplication;
using test::MakeNode;
using test::ModalAnswerer;
using test::TestCore;

// Qt widgets need a QApplication before the first of them is built, so the tests that make fonts,
// icons or windows use this fixture. The MulDiv test needs none and stands outside it.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApplication(); }
};

// A widget without the property gives 0, which is none of the ids expected below, so a forgotten
// id fails the comparison.
int ControlId(QWidget* widget) {
  return widget->property("controlId").toInt();
}

// The negative case tells the rounding apart from adding a half and rounding down: -42 / 4 is
// -10.5 and must give -11, where the other way gives -10. A zero divisor gives -1 instead of a
// division fault.
TEST(DialogUnitsTest, MulDivRoundsHalfAwayFromZero) {
  EXPECT_EQ(MulDiv(539, 7, 4), 943);  // 943.25
  EXPECT_EQ(MulDiv(7, 6, 4), 11);     // 10.5
  EXPECT_EQ(MulDiv(-7, 6, 4), -11);
  EXPECT_EQ(MulDiv(359, 16, 8), 718);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST_F(DialogTest, BaseUnitsComeFromTheLettersAndTheHeight) {
  QFont font = DialogFont(10, "Microsoft Sans Serif");
  DialogUnits units = DialogUnits::ForFont(font);
  QFontMetrics metrics(font);
  int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average width of the 52 letters, rounded to the nearest pixel in whole numbers. With 390
  // pixels, 390 / 26 is 15 and (15 + 1) / 2 is 8, for a true average of 7.5.
  EXPECT_EQ(units.baseWidth, (letters / 26 + 1) / 2);
  EXPECT_EQ(units.baseHeight, metrics.height());
  EXPECT_GT(units.baseWidth, 3);
  EXPECT_GT(units.baseHeight, 8);
}

TEST_F(DialogTest, ControlsHaveTheirIdsTextsAndPlaces) {
  TestCore core;
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  const DialogUnits& du = dialog.Units();
  EXPECT_EQ(dialog.size(), QSize(du.X(539), du.Y(359)));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tolvane v0.07  12/16/13"));
  EXPECT_FALSE(dialog.windowIcon().isNull());
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);

  struct Case {
    QWidget* widget;
    int id;
    QString text;
    int x, y, w, h;
  };
  // Gives the text of push buttons and an empty string for other widgets. Transfer's own text is
  // empty as well, because its words are on a child label that can wrap; that label is looked at
  // after the loop.
  auto text = [](QWidget* w) {
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    return QString();
  };
  // Places and sizes are in dialog units; du.Rect turns them into pixels with the units of this
  // very window, so the table holds whatever font the machine gives.
  const Case cases[] = {
      {dialog.ExitButton(), 1, "EXIT", 506, 7, 26, 14},
      {dialog.TransferButton(), 1000, "", 335, 10, 29, 23},
      {dialog.FromPath(), 1003, "", 88, 7, 205, 12},
      {dialog.ToPath(), 1004, "", 88, 23, 205, 12},
      {dialog.ConnectButton(), 1005, "Connect", 298, 22, 30, 14},
      {dialog.RemoteListing(), 1006, "", 34, 59, 179, 191},
      {dialog.LogList(), 1011, "", 266, 54, 260, 270},
      {dialog.TestEmailButton(), 1007, "Test email", 389, 16, 50, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ControlId(c.widget), c.id);
    EXPECT_EQ(text(c.widget), c.text);
    EXPECT_EQ(c.widget->geometry(), du.Rect(c.x, c.y, c.w, c.h));
    EXPECT_TRUE(c.widget->isEnabled());
  }
  // The multi-line label of Transfer file.
  auto* transferLabel = dialog.TransferButton()->findChild<QLabel*>();
  ASSERT_NE(transferLabel, nullptr);
  EXPECT_EQ(transferLabel->text(), QStringLiteral("Transfer file"));
  EXPECT_TRUE(transferLabel->wordWrap());
  // The node lists: position and width in dialog units; the face is one
  // 18-pixel entry high and the dropped list stays inside the given height.
  EXPECT_EQ(ControlId(dialog.FromList()), 1001);
  EXPECT_EQ(ControlId(dialog.ToList()), 1002);
  EXPECT_EQ(dialog.FromList()->geometry().topLeft(), du.Rect(26, 7, 58, 105).topLeft());
  EXPECT_EQ(dialog.FromList()->width(), du.X(58));
  EXPECT_EQ(dialog.ToList()->geometry().topLeft(), du.Rect(26, 23, 58, 101).topLeft());
  // The given height of 105 units covers the closed face and the dropped entries together, hence
  // the sum.
  EXPECT_LE(dialog.FromList()->maxVisibleItems() * NodeItemHeight + dialog.FromList()->height(),
            du.Y(105));
  // The labels.
  auto* from = dialog.findChild<QLabel*>("fromLabel");
  auto* to = dialog.findChild<QLabel*>("toLabel");
  ASSERT_TRUE(from && to);
  EXPECT_EQ(from->text(), QStringLiteral("From"));
  EXPECT_EQ(to->text(), QStringLiteral("To"));
  EXPECT_TRUE(from->alignment() & Qt::AlignRight);
  EXPECT_EQ(from->geometry(), du.Rect(7, 9, 17, 8));
  EXPECT_EQ(to->geometry(), du.Rect(7, 24, 17, 8));
  EXPECT_TRUE(dialog.ExitButton()->isDefault());
}

// The progress row: in the free space left of the log, clear of every
// other control, and what it says of each kind of state.
TEST_F(DialogTest, ProgressRowSaysWhatTheCoreDoesInTheFreeSpace) {
  TestCore core;
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  const DialogUnits& du = dialog.Units();
  QWidget* row[] = {dialog.ProgressText(), dialog.ProgressBar(), dialog.ProgressRate()};
  EXPECT_EQ(ControlId(row[0]), 1020);
  EXPECT_EQ(ControlId(row[1]), 1021);
  EXPECT_EQ(ControlId(row[2]), 1022);
  QWidget* others[] = {dialog.ExitButton(),     dialog.TransferButton(), dialog.FromList(),
                       dialog.ToList(),         dialog.FromPath(),       dialog.ToPath(),
                       dialog.ConnectButton(),  dialog.RemoteListing(),  dialog.LogList(),
                       dialog.TestEmailButton()};
  for (QWidget* part : row) {
    SCOPED_TRACE(ControlId(part));
    EXPECT_TRUE(dialog.rect().contains(part->geometry()));
    // Geometry without a shared pixel is enough here; the order of the parts within the row is not
    // tested.
    for (QWidget* other : others) EXPECT_FALSE(part->geometry().intersects(other->geometry()));
  }
  // The node lists' dropped lists stay above the row too.
  EXPECT_LE(du.Rect(26, 23, 58, 101).bottom(), row[0]->geometry().top());

  // The numbers belong together: 1288490189 bytes are 1.2 GiB, 3221225472 are 3 GiB, so 40% is
  // done and the bar stands at 400 of 1000. The rate is 85.3 times 1048576, and the 1932735283
  // bytes that remain take about 21.6 seconds at that rate, given as 22.
  RequestStatus sending = test::SendingStatus(1288490189, 3221225472);
  sending.rate = 89443532.8;
  sending.secondsLeft = 22;
  sending.waiting = 0;
  RequestStatus behind = sending;
  behind.waiting = 2;
  // A request taken up but not begun: size, rate and time left are all -1, not known, and the row
  // must say "starting" instead of showing figures.
  RequestStatus connecting = sending;
  connecting.begun = false;
  connecting.done = 0;
  connecting.total = -1;
  connecting.rate = -1;
  connecting.secondsLeft = -1;
  // Counts files, not bytes, and has no total, so the expected text shows neither a percentage nor
  // a time left. PackingStatus sets no node, and the text ends without a "to" part.
  RequestStatus packing = test::PackingStatus(113, 120, -1);
  packing.file = "/data/frames/*.fit";
  packing.rate = 35;
  packing.waiting = 1;
  RequestStatus idle;
  idle.waiting = 3;

  // The cases refer to the statuses above and do not copy them, so those must stay alive and
  // unchanged until the loop ends.
  struct Case {
    const char* name;
    const RequestStatus& status;
    const char* text;
    const char* rate;
    int barMaximum;  // 0: the moving bar of a size not known
    int bar;
  } const cases[] = {
      {"idle", idle, "idle, 3 requests waiting", "", 1, 0},
      {"upload", sending, "SendFile serial 112 from Drovan: /data/out/frame.fit to archive",
       "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s, 0:22 left", 1000, 400},
      {"upload with requests behind it", behind,
       "SendFile serial 112 from Drovan: /data/out/frame.fit to archive",
       "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s, 0:22 left, 2 requests waiting", 1000, 400},
      {"connecting", connecting, "SendFile serial 112 from Drovan: /data/out/frame.fit to archive",
       "starting", 0, 0},
      {"pack of a count not known", packing,
       "CompressFile serial 113 from Drovan: /data/frames/*.fit",
       "120 files, 35 files/s, 1 request waiting", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is refreshed by a direct call after the core's status is changed, so the test
    // depends on no timer.
    core.status = c.status;
    dialog.UpdateProgressRow();
    EXPECT_EQ(dialog.ProgressText()->text().toStdString(), c.text);
    EXPECT_EQ(dialog.ProgressRate()->text().toStdString(), c.rate);
    EXPECT_EQ(dialog.ProgressBar()->maximum(), c.barMaximum);
    // A bar without a range has no meaningful value, so the value is compared only where a maximum
    // is set.
    if (c.barMaximum != 0) {
      EXPECT_EQ(dialog.ProgressBar()->value(), c.bar);
    }
  }
}

TEST_F(DialogTest, TabOrderIsTheTemplates) {
  TestCore core;
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  std::vector<int> ids;
  QWidget* widget = dialog.ExitButton();
  do {
    // The focus chain is a ring through all the window's widgets, including inner parts and
    // labels. Only those that Tab stops at and that carry an id are noted.
    if ((widget->focusPolicy() & Qt::TabFocus) && widget->property("controlId").isValid())
      ids.push_back(ControlId(widget));
    widget = widget->nextInFocusChain();
  } while (widget != dialog.ExitButton() && ids.size() < 20);
  // The order does not follow the ids: the log, 1011, comes before Test email, 1007. The limit of
  // 20 ids in the loop lets a chain that fails to come back to EXIT end in this comparison.
  EXPECT_EQ(ids, (std::vector<int>{1, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1011, 1007}));
}

TEST_F(DialogTest, NodeListsAreSortedByBytesWithTheNodeIndexAsData) {
  TestCore core;
  // Added out of order, and "beta" twice. By bytes, capitals come before the underscore and that
  // before small letters (A is 65, Z 90, _ 95, a 97), so the list runs Alpha, Zed, _x, alpha,
  // beta, beta.
  for (const char* name : {"beta", "Alpha", "alpha", "_x", "Zed", "beta"})
    core.AddNode(MakeNode(name, false));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  for (NodeListBox* list : {dialog.FromList(), dialog.ToList()}) {
    std::vector<std::string> texts;
    std::vector<int> indexes;
    for (int i = 0; i < list->count(); ++i) {
      texts.push_back(list->itemText(i).toStdString());
      indexes.push_back(list->itemData(i, NodeIndexRole).toInt());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Alpha", "Zed", "_x", "alpha", "beta", "beta"}));
    // An entry's row is not its node's number, so the number travels as item data: the first row
    // is Alpha, added second, and holds 1. The two equal names both stay, in the order they were
    // added.
    EXPECT_EQ(indexes, (std::vector<int>{1, 4, 3, 2, 0, 5}));
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->SelectedNode(), -1);
  }
  EXPECT_EQ(CompareNodeTexts("a", "b"), -1);
  EXPECT_EQ(CompareNodeTexts("b", "a"), 1);
  EXPECT_EQ(CompareNodeTexts("ab", "a"), 1);
  EXPECT_EQ(CompareNodeTexts("", ""), 0);
  // 0xe9 is 233 and "z" is 122; compared as signed characters, the first would be -23 and sort
  // before it.
  EXPECT_EQ(CompareNodeTexts("\xe9", "z"), 1);  // bytes compare unsigned
}

// The second node is local and so drawn bold; it must be no higher than the plain one. The height
// is asked of the delegate for the first row and of the view for the second.
TEST_F(DialogTest, EntriesAreEighteenPixelsHigh) {
  TestCore core;
  core.AddNode(MakeNode("one", false));
  core.AddNode(MakeNode("two", true));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QAbstractItemView* view = dialog.FromList()->view();
  QStyleOptionViewItem option;
  option.initFrom(view);
  EXPECT_EQ(view->itemDelegate()->sizeHint(option, view->model()->index(0, 0)).height(), 18);
  EXPECT_EQ(view->sizeHintForRow(1), 18);
}

// The face of a closed list: its edit field as drawn.
QImage Face(NodeListBox* list, QRect* field) {
  // The option is filled by hand, as the style needs it to tell where the edit field lies; the
  // button and the frame would otherwise add dark pixels to the counts.
  QStyleOptionComboBox option;
  option.initFrom(list);
  option.editable = false;
  *field = list->style()
               ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list)
               .adjusted(1, 1, -1, -1);
  // The entry is drawn one entry high in the middle of the field.
  if (field->height() > NodeItemHeight - 2) {
    // setTop keeps the bottom edge and so changes the height; the top must therefore be moved
    // first and the height set after it. A field 24 high keeps 16 lines and starts (24 - 16) / 2 =
    // 4 lines lower.
    field->setTop(field->top() + (field->height() - (NodeItemHeight - 2)) / 2);
    field->setHeight(NodeItemHeight - 2);
  }
  return list->grab().toImage();
}

// Dark means below half brightness. The light grey of the "select name" text, 192, does not count,
// so only the text of a chosen node adds up here.
int DarkPixels(const std::vector<QRgb>& pixels) {
  int dark = 0;
  for (QRgb p : pixels) dark += qGray(p) < 128;
  return dark;
}

TEST_F(DialogTest, FaceSaysSelectNameInLightGreyUntilANodeIsChosen) {
  TestCore core;
  core.AddNode(MakeNode("alpha", false));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  QRect field;
  QImage face = Face(dialog.ToList(), &field);
  auto pixels = test::PixelsIn(face, field);
  int darkest = 255, grey = 0;
  for (QRgb p : pixels) {
    // The softened edges of grey letters on a light ground lie between 192 and the ground, so a
    // darkest value of exactly 192 shows both that the text is there and that nothing darker is.
    darkest = std::min(darkest, qGray(p));
    grey += qRed(p) == 192 && qGreen(p) == 192 && qBlue(p) == 192;
  }
  EXPECT_EQ(darkest, 192) << "the text is light grey, nothing darker";
  EXPECT_GT(grey, 10);
  dialog.ToList()->setCurrentIndex(0);
  face = Face(dialog.ToList(), &field);
  EXPECT_GT(DarkPixels(test::PixelsIn(face, field)), 10) << "a chosen node is black";
}

TEST_F(DialogTest, LocalNodeIsBoldOnTheFaceAndInTheOpenList) {
  // The same name drawn once as the local node and once as a remote one.
  int dark[2] = {0, 0};
  int listDark[2] = {0, 0};
  for (int local = 0; local < 2; ++local) {
    TestCore core;
    core.AddNode(MakeNode("station", local == 1));
    CTolvaneDlg dialog(core);
    dialog.InitialiseWindow();
    dialog.FromList()->setCurrentIndex(0);
    // Takes the focus away from the list, so that marks of focus on its face do not enter the
    // count.
    dialog.ExitButton()->setFocus();
    QRect field;
    QImage face = Face(dialog.FromList(), &field);
    dark[local] = DarkPixels(test::PixelsIn(face, field));

    QAbstractItemView* view = dialog.FromList()->view();
    // The entry is painted by the delegate straight into an image, without opening the list.
    QImage entry(200, NodeItemHeight, QImage::Format_RGB32);
    entry.fill(Qt::white);
    QPainter painter(&entry);
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = entry.rect();
    // A selected entry may be painted in highlight colours, which would upset the count of dark
    // pixels.
    option.state &= ~QStyle::State_Selected;
    view->itemDelegate()->paint(&painter, option, view->model()->index(0, 0));
    // Ends the painting before the image is read.
    painter.end();
    listDark[local] = DarkPixels(test::PixelsIn(entry, entry.rect()));
  }
  EXPECT_GT(dark[1], dark[0] + 5) << "remote " << dark[0] << " local " << dark[1];
  EXPECT_GT(listDark[1], listDark[0] + 5) << "remote " << listDark[0] << " local " << listDark[1];
  // Makes sure the plain name was drawn at all; an empty face would let the comparison with the
  // bold one pass.
  EXPECT_GT(dark[0], 10);
}

TEST_F(DialogTest, CheckNodeSelectionTellsTheDirection) {
  TestCore core;
  core.AddNode(MakeNode("a-local", true));
  core.AddNode(MakeNode("b-remote", false));
  core.AddNode(MakeNode("c-remote", false));
  core.AddNode(MakeNode("d-local", true));
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  // Must exist before the first check, which shows a message box; it also collects the texts and
  // titles compared below.
  ModalAnswerer answerer;
  // -7 is no node number, so it shows whether an output was written. Without a From node `from`
  // stays as it was; once From is chosen it is filled in, even though To is still missing.
  int from = -7, to = -7;
  EXPECT_EQ(dialog.CheckNodeSelection(from, to), SelectionNoFrom);
  EXPECT_EQ(from, -7);
  dialog.FromList()->setCurrentIndex(1);
  EXPECT_EQ(dialog.CheckNodeSelection(from, to), SelectionNoTo);
  EXPECT_EQ(from, 1);
  EXPECT_EQ(answerer.texts, (std::vector<std::string>{NoFromNodeText, NoToNodeText}));
  EXPECT_EQ(answerer.titles, (std::vector<std::string>{"Tolvane", "Tolvane"}));

  // The direction follows from which end is local: 1 to 0 is remote to local, a download, and 0 to
  // 1 an upload. Two remote nodes, two local ones, or the same node twice give neither.
  struct Case {
    int from, to, result;
  };
  // Entries are sorted by name, which here is the node order.
  for (Case c :
       {Case{1, 0, SelectionDownload}, Case{0, 1, SelectionUpload}, Case{1, 2, SelectionNeither},
        Case{0, 3, SelectionNeither}, Case{2, 2, SelectionNeither}}) {
    dialog.FromList()->setCurrentIndex(c.from);
    dialog.ToList()->setCurrentIndex(c.to);
    EXPECT_EQ(dialog.CheckNodeSelection(from, to), c.result) << c.from << "->" << c.to;
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
  EXPECT_EQ(answerer.texts.size(), 2u) << "a full choice shows nothing";
}

TEST_F(DialogTest, LogViewFollowsTheLogAndShowsTheNewestLine) {
  TestCore core;
  // Logged before the window exists: the view must also show lines it was not there to see arrive.
  core.log.Log("before the window");
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  LogView* view = dialog.LogList();
  EXPECT_EQ(view->model()->rowCount(), 1);
  for (int i = 0; i < 200; ++i) core.log.Log("line %d with a %s", i, "value");
  // Lets pending events run, so that layout and scrolling are done before the position of the last
  // row is asked.
  QCoreApplication::processEvents();
  ASSERT_EQ(view->model()->rowCount(), 201);
  EXPECT_EQ(view->model()->index(200, 0).data().toString(),
            QStringLiteral("line 199 with a value"));
  EXPECT_EQ(view->model()->index(0, 0).data(LogTimeRole).toInt(), core.log.Line(0).when);
  QRect last = view->visualRect(view->model()->index(200, 0));
  EXPECT_TRUE(view->viewport()->rect().contains(last)) << "scrolled to the newest line";
  EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // The 1001st line starts a new list after the marker.
  for (int i = 200; i < 999; ++i) core.log.Log("line %d", i);
  ASSERT_EQ(view->model()->rowCount(), 1000);
  core.log.Log("the next list");
  ASSERT_EQ(view->model()->rowCount(), 2);
  EXPECT_EQ(view->model()->index(0, 0).data().toString().toStdString(),
            std::string(LogNotWrittenMarker));
  EXPECT_EQ(view->model()->index(1, 0).data().toString(), QStringLiteral("the next list"));
  dialog.hide();
}

TEST_F(DialogTest, ExitClosesTheLogAndCopiesItToTheClipboard) {
  test::TempDir folder;
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "EXIT clicked" : "Enter in an edit");
    TestCore core(folder.str());
    core.log.Log("something to keep");
    // Taken while the log is open; closing it empties the current file name, and the path could
    // not be built afterwards.
    std::string path = LogFilePath(core.log.State().current);
    CTolvaneDlg dialog(core);
    dialog.InitialiseWindow();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Cleared for both ways, so that the second cannot pass on the text the first one left.
    QApplication::clipboard()->clear();
    if (way == 0) {
      QTest::mouseClick(dialog.ExitButton(), Qt::LeftButton);
    } else {
      dialog.FromPath()->setFocus();
      // Return in an edit field is handed on to the dialog, which presses its default button,
      // EXIT.
      QTest::keyClick(dialog.FromPath(), Qt::Key_Return);
    }
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(core.log.State().current.fileName.empty()) << "the log is closed";
    std::string written = test::ReadWholeFile(path);
    EXPECT_NE(written.find("something to keep"), std::string::npos);
    EXPECT_NE(written.find("* END OF LOG *"), std::string::npos);
    QString copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith(QStringLiteral("-------- TOLVANE LOG --------\n")))
        << copied.toStdString();
    EXPECT_TRUE(copied.contains(QStringLiteral("something to keep")));
    // Removed so that what the second way reads can only be its own log.
    std::filesystem::remove(path);
  }
}

TEST_F(DialogTest, EscapeAndTheCloseBoxLeaveTheLogOpen) {
  test::TempDir folder;
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "Escape" : "close box");
    TestCore core(folder.str());
    core.log.Log("kept in the list");
    std::string fileName = core.log.State().current.fileName;
    CTolvaneDlg dialog(core);
    dialog.InitialiseWindow();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    if (way == 0)
      QTest::keyClick(&dialog, Qt::Key_Escape);
    else
      dialog.close();
    // Rejected is also the result of a dialog that was never closed, so the check that the window
    // is hidden has to go with it.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(core.log.State().current.fileName, fileName) << "the log stays open";
    // The line is still held in memory and has not reached the file; leaving this way must not
    // write it.
    EXPECT_FALSE(std::filesystem::exists(LogFilePath(core.log.State().current)))
        << "no closing lines, no batch written";
  }
}

TEST_F(DialogTest, AboutBoxFromF1AndTheContextMenu) {
  TestCore core;
  CTolvaneDlg dialog(core);
  dialog.InitialiseWindow();
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // With this policy Qt builds the context menu from the window's own actions, so the action must
  // be among them to appear there.
  EXPECT_EQ(dialog.contextMenuPolicy(), Qt::ActionsContextMenu);
  ASSERT_TRUE(dialog.actions().contains(dialog.AboutAction()));
  EXPECT_EQ(dialog.AboutAction()->text(), QStringLiteral("&About Tolvane..."));
  EXPECT_EQ(dialog.AboutAction()->shortcut(), QKeySequence(Qt::Key_F1));

  ModalAnswerer answerer;
  QString label;
  QSize size;
  // The label is read while the box is open; nothing of it is touched after trigger() has
  // returned.
  answerer.beforeAnswer = [&](QWidget* box) {
    if (auto* about = dynamic_cast<CAboutDlg*>(box)) {
      label = about->VersionLabel()->text();
      size = about->size();
    }
  };
  dialog.AboutAction()->trigger();
  EXPECT_EQ(answerer.titles, (std::vector<std::string>{"About Tolvane"}));
  EXPECT_EQ(label, QStringLiteral("Tolvane Version 1.0"));
  dialog.activateWindow();
  // A shortcut fires only in the active window, so the key is sent once the window has become
  // active again.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClick(dialog.ExitButton(), Qt::Key_F1);
  EXPECT_EQ(answerer.titles.size(), 2u) << "F1 opens it too";
  dialog.hide();
}

TEST_F(DialogTest, AboutBoxLayout) {
  CAboutDlg about;
  // Units of the box's own 8-point font, not those of the main window; the same number of units
  // can give other pixels there.
  DialogUnits du = DialogUnits::ForFont(about.font());
  EXPECT_EQ(about.font().pointSize(), 8);
  EXPECT_EQ(about.windowTitle(), QStringLiteral("About Tolvane"));
  EXPECT_EQ(about.size(), QSize(du.X(235), du.Y(55)));
  EXPECT_EQ(about.IconLabel()->pos(), QPoint(du.X(11), du.Y(17)));
  EXPECT_FALSE(about.IconLabel()->pixmap().isNull());
  EXPECT_EQ(about.VersionLabel()->geometry(), du.Rect(40, 10, 119, 8));
  EXPECT_EQ(about.OkButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(about.OkButton()->geometry(), du.Rect(178, 7, 50, 16));
  EXPECT_TRUE(about.OkButton()->isDefault());
}

TEST_F(DialogTest, IconIsDrawnInEverySize) {
  QIcon icon = ApplicationIcon();
  for (int size : {16, 32, 48}) {
    QImage image = icon.pixmap(size, size).toImage();
    ASSERT_FALSE(image.isNull());
    // QIcon can hand back a smaller pixmap when it lacks the size asked for, so the width shows
    // that the size is really provided.
    EXPECT_EQ(image.width(), size);
    // Opaque in the middle, transparent in the corner.
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    // An icon drawn on a filled square would fail here.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

}  // namespace
}  // namespace tolvane
