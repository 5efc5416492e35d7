// The "from" and "to" node lists of the window: drop-down lists drawn by
// the window itself, 18 pixels per entry, kept in byte order of their texts,
// with "  Select name" in light grey on the face while nothing is chosen and
// the local node in bold.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QStyledItemDelegate>
#include <string_view>

#include "control/controlfileread.h"

namespace tolvane {

inline constexpr int NodeItemHeight = 18;
inline constexpr int NodeTabWidth = 4;  // tab stops every 4 characters
inline constexpr const char* SelectNameText = "  Select name";
inline constexpr int NodeIndexRole = Qt::UserRole;      // the node's index in the network list
inline constexpr int NodeLocalRole = Qt::UserRole + 1;  // the node's thisMachine
inline constexpr int NodeTextRole = Qt::UserRole + 2;   // the name's bytes, the sort key

// strcmp's order of two entry texts, byte by byte (as unsigned bytes).
int CompareNodeTexts(std::string_view left, std::string_view right);

// Draws one entry's text from the rectangle's top left corner, tabs
// expanded: in the highlight colours on a highlight fill when selected,
// else in `textColour` on `background`.
void DrawItemText(QPainter& painter, const QRect& rect, const QString& text, int tabWidth,
                  const QColor& textColour, const QColor& background, const QFont& font,
                  bool selected, const QPalette& palette);

class NodeListBox : public QComboBox {
 public:
  NodeListBox(int controlId, QWidget* parent);

  // The regular and bold fonts the entries are drawn with.
  void SetFonts(const QFont& normal, const QFont& bold);
  const QFont& NormalFont() const { return normalFont; }
  const QFont& BoldFont() const { return boldFont; }

  // Adds one entry at its place in byte order (after equal texts).
  void AddNode(const NetworkNode& node, int index);
  // The node index of the chosen entry, or -1 while nothing is chosen.
  int SelectedNode() const;
  int ControlId() const { return controlId; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int controlId;
  QFont normalFont;
  QFont boldFont;
};

// Draws the entries of the open list.
class NodeItemDelegate : public QStyledItemDelegate {
 public:
  explicit NodeItemDelegate(NodeListBox* list) : QStyledItemDelegate(list), list(list) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  NodeListBox* list;
};

}  // namespace tolvane
