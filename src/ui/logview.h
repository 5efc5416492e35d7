// The log view: the running log's list shown live, one column as wide as
// the control, no header, scrolled to the newest line. It keeps a copy of
// the list, fed by its observer, so that lines logged on the request
// thread reach it on the window's thread, in order, and the window never
// reads the log while that thread writes it. It never logs.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <vector>

#include "log/log.h"

namespace tolvane {

inline constexpr int LogTimeRole = Qt::UserRole;  // the line's time, seconds since 1970 UTC

class LogListModel final : public QAbstractListModel {
 public:
  explicit LogListModel(RunningLog& log, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Called by the view's observer, on the window's thread.
  void Cleared();
  void Added(const LogItem& item);

 private:
  std::vector<LogItem> items;
};

class LogView final : public QListView, private LogObserver {
 public:
  LogView(RunningLog& log, QWidget* parent);
  ~LogView() override;
  LogListModel* Model() const { return listModel; }

 private:
  void LogListCleared() override;
  void LogLineAdded(std::size_t index, const LogItem& item) override;

  RunningLog& log;
  LogListModel* listModel;
};

}  // namespace tolvane
