#include "ui/logview.h"

#include <QMetaObject>
#include <QPalette>
#include <QThread>

#include "ui/qtplatform.h"

namespace tolvane {

LogListModel::LogListModel(RunningLog& log, QObject* parent) : QAbstractListModel(parent) {
  // Made before any other thread logs.
  for (std::size_t i = 0; i < log.LineCount(); ++i) items.push_back(log.Line(i));
}

int LogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items.size());
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LogItem& item = items[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return ToQString(item.text);
  if (role == LogTimeRole) return item.when;
  return {};
}

void LogListModel::Cleared() {
  beginResetModel();
  items.clear();
  endResetModel();
}

void LogListModel::Added(const LogItem& item) {
  int row = rowCount();
  beginInsertRows(QModelIndex(), row, row);
  items.push_back(item);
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
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this] { listModel->Cleared(); }, Qt::QueuedConnection);
    return;
  }
  listModel->Cleared();
}

void LogView::LogLineAdded(std::size_t, const LogItem& item) {
  auto show = [this, item] {
    listModel->Added(item);
    scrollToBottom();
  };
  // A line logged on the request thread is shown when the window's thread
  // comes to it; the queue keeps the order.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
    return;
  }
  show();
}

}  // namespace tolvane
