#include "ui/logview.h"

#include <QPalette>

#include "ui/qtplatform.h"

namespace tolvane {

LogListModel::LogListModel(RunningLog& log, QObject* parent)
    : QAbstractListModel(parent), log(log), rows(static_cast<int>(log.LineCount())) {}

int LogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows;
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows) return {};
  const LogItem& item = log.Line(static_cast<std::size_t>(index.row()));
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return ToQString(item.text);
  if (role == LogTimeRole) return item.when;
  return {};
}

void LogListModel::Cleared() {
  beginResetModel();
  rows = 0;
  endResetModel();
}

void LogListModel::Added(std::size_t index) {
  // The log appends only at the end; anything else is shown by a reset.
  if (index != static_cast<std::size_t>(rows)) {
    beginResetModel();
    rows = static_cast<int>(log.LineCount());
    endResetModel();
    return;
  }
  beginInsertRows(QModelIndex(), rows, rows);
  ++rows;
  endInsertRows();
}

LogView::LogView(RunningLog& log, QWidget* parent)
    : QListView(parent), log(log), listModel(new LogListModel(log, this)) {
  setObjectName(QStringLiteral("logList"));
  setProperty("controlId", 1011);
  setModel(listModel);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // One column as wide as the control: long lines end in an ellipsis.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  // The selection stays visible when the view loses the focus.
  QPalette colours = palette();
  colours.setColor(QPalette::Inactive, QPalette::Highlight,
                   colours.color(QPalette::Active, QPalette::Highlight));
  colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   colours.color(QPalette::Active, QPalette::HighlightedText));
  setPalette(colours);
  log.AddObserver(this);
  scrollToBottom();
}

LogView::~LogView() {
  log.RemoveObserver(this);
}

void LogView::LogListCleared() {
  listModel->Cleared();
}

void LogView::LogLineAdded(std::size_t index, const LogItem&) {
  listModel->Added(index);
  scrollToBottom();
}

}  // namespace tolvane
