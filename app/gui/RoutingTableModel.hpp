#pragma once
// The routing table as a Qt model: a thin adapter over the router controller's data source.
// It shows the controller's last published snapshot; the controller's reloads are folded
// into one refresh per turn of the Qt event loop, which emits merged dataChanged ranges for
// the cells that changed. Only a change of the number of rows or columns resets the model.
// Edits (a pop-up choice, a click on a radio mark) are posted to the core's main loop.

#include <QAbstractTableModel>
#include <QIcon>
#include <atomic>
#include <memory>

#include "app/core/MainWindowController.hpp"

namespace zirido::gui {

class RoutingTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The radio mark of an input column: true in the column of the routed input.
  static constexpr int RadioRole = Qt::UserRole + 1;
  static constexpr int ColumnIdentifierRole = Qt::UserRole + 2;
  // An input column's header: the input's name.
  static constexpr int InputNameRole = Qt::UserRole + 3;
  // Take mode: the cell of the armed switch, and its row's pop-up list.
  static constexpr int ArmedRole = Qt::UserRole + 4;
  // A switch handed to the router and not yet answered: its cell, and its row's pop-up list.
  static constexpr int PendingRole = Qt::UserRole + 5;
  // An input cell's whole look in one answer: the MarkFlag bits that hold for it.
  static constexpr int MarkRole = Qt::UserRole + 6;
  enum MarkFlag { Routed = 1, Armed = 2, Pending = 4 };

  RoutingTableModel(MainWindowController& controller, RunLoop& loop, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Asks the router controller to switch; the table changes when the router reports.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // Safe from any thread: folds into one refresh on the model's thread.
  void scheduleRefresh();
  // Takes the controller's current snapshot now (the model's thread).
  void refresh();

  bool isInputColumn(int column) const { return column >= kNamedColumnCount; }
  bool isPopUpColumn(int column) const { return column == 1; }
  QStringList popUpEntries() const;
  std::shared_ptr<const TableSnapshot> shownSnapshot() const { return shown_; }
  // How many refreshes ran and how many of them reset the model (for tests and the benchmark).
  int refreshCount() const { return refreshes_; }
  int resetCount() const { return resets_; }

 signals:
  // After every snapshot taken (the routing, labels, locks, presets or take mode may differ).
  void refreshed();

 private:
  std::string columnIdentifier(int column) const;
  // An input column's cell, answered from the snapshot without a copy of its identifier:
  // the table asks these for every mark it paints.
  QVariant inputCellData(int row, int column, int role) const;
  int markFlags(int row, int column) const;
  void emitChanges(const TableSnapshot& before, const TableSnapshot& after);

  MainWindowController& controller_;
  RunLoop& loop_;
  std::shared_ptr<const TableSnapshot> shown_;
  std::atomic<bool> refreshPending_{false};
  QIcon padlock_;
  QIcon routerPadlock_;
  int refreshes_ = 0;
  int resets_ = 0;
};

}  // namespace zirido::gui
