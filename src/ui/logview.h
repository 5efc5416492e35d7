// The log view: the running log's list shown live, one column as wide as
// the control, no header, scrolled to the newest line. It reads the log
// through its observer and never logs.
#pragma once

#include <QAbstractListModel>
#include <QListView>

#include "log/log.h"

namespace tolvane {

inline constexpr int LogTimeRole = Qt::UserRole;  // the line's time, seconds since 1970 UTC

class LogListModel final : public QAbstractListModel {
 public:
  explicit LogListModel(RunningLog& log, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Called by the view's observer.
  void Cleared();
  void Added(std::size_t index);

 private:
  RunningLog& log;
  int rows = 0;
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
