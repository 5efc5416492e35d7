/*
 * Keeps a drop-down list of nodes sorted by name bytes and paints both its closed face and its
 * open entries itself. Each entry carries its node index, its local flag and its sort key as item
 * data, which insertion, selection and painting read back. The face and the delegate share one
 * drawing function and the box's two fonts, so an entry looks alike in both places.
 */
#include "ui/nodelist.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextOption>
#include <cstring>

#include "ui/qtplatform.h"

namespace tolvane {

// Where one text begins the other, the shorter comes first: "node" before "node1". An empty text
// skips memcmp, as its data pointer may be null.
int CompareNodeTexts(std::string_view left, std::string_view right) {
  std::size_t common = left.size() < right.size() ? left.size() : right.size();
  int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
  if (order != 0) return order < 0 ? -1 : 1;
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

void DrawItemText(QPainter& painter, const QRect& rect, const QString& text, int tabWidth,
                  const QColor& textColour, const QColor& background, const QFont& font,
                  bool selected, const QPalette& palette) {
  // The font, pen and clip set below are undone by the restore at the end, so the caller's painter
  // comes back as it was.
  painter.save();
  painter.setFont(font);
  if (selected) {
    painter.fillRect(rect, palette.color(QPalette::Active, QPalette::Highlight));
    painter.setPen(palette.color(QPalette::Active, QPalette::HighlightedText));
  } else {
    painter.fillRect(rect, background);
    painter.setPen(textColour);
  }
  QTextOption option(Qt::AlignLeft | Qt::AlignTop);
  option.setWrapMode(QTextOption::NoWrap);
  option.setTabStopDistance(QFontMetrics(font).averageCharWidth() * tabWidth);
  // Text is not wrapped, so the clip keeps a long name from running into its neighbours.
  painter.setClipRect(rect);
  painter.drawText(QRectF(rect), text, option);
  painter.restore();
}

NodeListBox::NodeListBox(int controlId, QWidget* parent) : QComboBox(parent), controlId(controlId) {
  setProperty("controlId", controlId);
  setEditable(false);
  setItemDelegate(new NodeItemDelegate(this));
  view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  normalFont = font();
  boldFont = font();
  boldFont.setWeight(QFont::Bold);
}

void NodeListBox::SetFonts(const QFont& normal, const QFont& bold) {
  normalFont = normal;
  boldFont = bold;
  update();
}

// Walks past entries that sort before or equal to the new one, so adding "B" to "A", "C" puts it
// at position 1. This works only while the entries are already in order and each holds its
// NodeTextRole bytes.
void NodeListBox::AddNode(const NetworkNode& node, int index) {
  int position = 0;
  while (position < count() &&
         CompareNodeTexts(itemData(position, NodeTextRole).toByteArray().toStdString(),
                          node.name) <= 0) {
    ++position;
  }
  // Read before the insertion, because QComboBox makes the first item put into an empty list
  // current by itself.
  int chosen = currentIndex();
  insertItem(position, ToQString(node.name));
  setItemData(position, index, NodeIndexRole);
  setItemData(position, node.thisMachine, NodeLocalRole);
  // The byte text the order is kept by, whatever the display text makes of it.
  setItemData(position, QByteArray::fromStdString(node.name), NodeTextRole);
  // A list keeps nothing chosen until the operator chooses.
  if (chosen < 0) setCurrentIndex(-1);
}

// The result is the index given to AddNode, not the entry's position in the sorted list.
int NodeListBox::SelectedNode() const {
  int index = currentIndex();
  if (index < 0) return -1;
  return itemData(index, NodeIndexRole).toInt();
}

// The style draws only the frame and arrow; the text is then painted over the edit field, in grey
// when nothing is chosen.
void NodeListBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  option.currentText.clear();
  option.currentIcon = QIcon();
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The face is one entry high, in the middle of the field.
  if (field.height() > NodeItemHeight) {
    // setTop keeps the bottom edge and so changes the height, which is why the height is set
    // afterwards. A field 24 pixels high moves down by 3 and ends up 18 high.
    field.setTop(field.top() + (field.height() - NodeItemHeight) / 2);
    field.setHeight(NodeItemHeight);
  }
  // The face shows the selection colours while the list has the focus.
  bool selected = hasFocus() && !view()->isVisible();
  int index = currentIndex();
  if (index < 0) {
    DrawItemText(painter, field, QString::fromLatin1(SelectNameText), NodeTabWidth,
                 QColor(192, 192, 192), Qt::white, normalFont, selected, palette());
  } else {
    bool local = itemData(index, NodeLocalRole).toBool();
    DrawItemText(painter, field, itemText(index), NodeTabWidth, Qt::black, Qt::white,
                 local ? boldFont : normalFont, selected, palette());
  }
}

// The fonts are fetched from the box at each paint, so those given to SetFonts are used the next
// time an entry is drawn.
void NodeItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  bool local = index.data(NodeLocalRole).toBool();
  bool selected = (option.state & QStyle::State_Selected) != 0;
  DrawItemText(*painter, option.rect, index.data(Qt::DisplayRole).toString(), NodeTabWidth,
               Qt::black, Qt::white, local ? list->BoldFont() : list->NormalFont(), selected,
               option.palette);
}

// Only the height is fixed, to match the face; the width still follows the entry's content.
QSize NodeItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  return QSize(size.width(), NodeItemHeight);
}

}  // namespace tolvane
