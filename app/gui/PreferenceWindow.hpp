#pragma once
// The settings window: renders what PreferenceWindowController says and posts the user's
// actions to the core's main loop. Calls from the controller arrive on that loop and are
// queued to the Qt thread.

#include <QAbstractTableModel>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTabWidget>
#include <QWidget>
#include <atomic>
#include <map>

#include "app/core/PreferenceWindowController.hpp"

namespace zirido::gui {

// One of the settings window's tables (access, input labels, output labels).
class PreferenceTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  PreferenceTableModel(PreferenceTable table, RunLoop& loop, QObject* parent = nullptr);
  void setController(PreferenceWindowController* controller) { controller_ = controller; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // Safe from any thread: one refresh per turn of the Qt loop.
  void scheduleRefresh();
  void refresh();

 private:
  std::string secondColumn() const;
  int rowsIn(const PreferenceTables& tables) const;

  PreferenceTable table_;
  RunLoop& loop_;
  PreferenceWindowController* controller_ = nullptr;
  std::shared_ptr<const PreferenceTables> shown_ = std::make_shared<const PreferenceTables>();
  std::atomic<bool> refreshPending_{false};
};

class PreferenceWindow : public QWidget, public PreferenceWindowView {
  Q_OBJECT

 public:
  explicit PreferenceWindow(RunLoop& loop, QWidget* parent = nullptr);
  ~PreferenceWindow() override;
  // Before the first call of the controller; the controller is made with this view.
  void setController(PreferenceWindowController* controller);

  // PreferenceWindowView, from the core's main loop.
  void setPopUpItems(PreferencePopUp list, const std::vector<PopUpItem>& items) override;
  void selectPopUpItem(PreferencePopUp list, int index) override;
  void setMethodButton(MethodButton on) override;
  void setControlEnabled(PreferenceControl control, bool enabled) override;
  void setFieldText(PreferenceField field, const std::string& text) override;
  void reloadTables() override;
  void showWindow() override;

  // The widgets, for tests.
  QComboBox* popUp(PreferencePopUp list) const { return popUps_.at(list); }
  QRadioButton* methodButton(MethodButton button) const { return methodButtons_.at(button); }
  QLineEdit* field(PreferenceField field) const { return fields_.at(field); }
  QPushButton* connectButton() const { return connect_; }
  QPushButton* resetNameButton() const { return resetName_; }
  QTableView* table(PreferenceTable table) const { return tables_.at(table); }
  PreferenceTableModel* tableModel(PreferenceTable table) const { return models_.at(table); }
  QWidget* control(PreferenceControl control) const { return controls_.at(control); }
  QTabWidget* tabs() const { return tabs_; }

 private:
  // Runs fn on the Qt thread, after what is queued there.
  void onGuiThread(std::function<void()> fn);
  // Posts an action to the controller on the core's main loop.
  void post(std::function<void(PreferenceWindowController&)> action);
  QWidget* buildRouterPage();
  QWidget* buildAccessPage();
  QWidget* buildLabelsPage();
  QTableView* makeTable(PreferenceTable table);

  RunLoop& loop_;
  PreferenceWindowController* controller_ = nullptr;
  QTabWidget* tabs_;
  QButtonGroup* methodGroup_;
  std::map<PreferencePopUp, QComboBox*> popUps_;
  std::map<MethodButton, QRadioButton*> methodButtons_;
  std::map<PreferenceField, QLineEdit*> fields_;
  std::map<PreferenceControl, QWidget*> controls_;
  std::map<PreferenceTable, QTableView*> tables_;
  std::map<PreferenceTable, PreferenceTableModel*> models_;
  QPushButton* connect_ = nullptr;
  QPushButton* resetName_ = nullptr;
};

}  // namespace zirido::gui
