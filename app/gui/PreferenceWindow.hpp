#pragma once
// The settings window: renders what PreferenceWindowController says and posts the user's
// actions to the core's main loop. Calls from the controller arrive on that loop and are
// queued to the Qt thread.

#include <QAbstractTableModel>
#include <QButtonGroup>
#include <QCheckBox>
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
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/SettingsStore.hpp"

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

// The settings the window writes straight into the settings file, each read by the part of
// the program it governs (see their keys in CoreSettings.hpp).
enum class StoredSetting {
  ReconnectAutomatically,
  TakeMode,
  HTTPBindAddress,
  HTTPAllowedOrigins,
  HTTPAPIToken,
  VideohubServerOn,
  VideohubServerAddress,
  VideohubServerPort,
  VideohubServerAllowsChanges,
  // Connection method 5; a change reopens the router while method 5 is in use.
  Swp08RouterAddress,
  Swp08Matrix,
  Swp08Level,
  Swp08Inputs,
  Swp08Outputs,
  Swp08NameLength,  // a list: none, 4, 8, 12, 16 characters
  Swp08BaudRate,
  Swp08Parity,  // a list: none, even, odd
  Swp08ServerOn,
  Swp08ServerAddress,
  Swp08ServerPort,
  Swp08ServerAllowsChanges,
};

// A random API token: 32 bytes from the system's secure generator, base64url without padding.
QString generateApiToken();

class PreferenceWindow : public QWidget, public PreferenceWindowView {
  Q_OBJECT

 public:
  explicit PreferenceWindow(RunLoop& loop, QWidget* parent = nullptr);
  ~PreferenceWindow() override;
  // Before the first call of the controller; the controller is made with this view.
  void setController(PreferenceWindowController* controller);
  // The settings of the StoredSetting controls, read and written on the core's main loop;
  // take mode goes through `setTakeMode` there, as the main window's command does. Null
  // settings stop the window following them.
  void setSettings(SettingsStore* settings, std::function<void(bool)> setTakeMode);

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
  // A QCheckBox, a QLineEdit or a QComboBox.
  QWidget* stored(StoredSetting setting) const { return stored_.at(setting); }
  QPushButton* showTokenButton() const { return showToken_; }
  QPushButton* generateTokenButton() const { return generateToken_; }

 private:
  // Runs fn on the Qt thread, after what is queued there.
  void onGuiThread(std::function<void()> fn);
  // Posts an action to the controller on the core's main loop.
  void post(std::function<void(PreferenceWindowController&)> action);
  QWidget* buildRouterPage();
  QWidget* buildRemoteControlPage();
  QLineEdit* storedField(StoredSetting setting) const;
  QCheckBox* storedBox(StoredSetting setting) const;
  QComboBox* storedList(StoredSetting setting) const;
  QWidget* buildSwp08RouterBox();
  QWidget* buildServerBox(const QString& title, const QString& serves, const QString& allowsChanges, int defaultPort,
                          StoredSetting on, StoredSetting address, StoredSetting port, StoredSetting changes);
  // Shows the StoredSetting values as the settings hold them; from any thread.
  void showStoredSettings();
  void displayStoredSettings();
  // Writes what the user set in one StoredSetting control (on the core's main loop).
  void writeStoredSetting(StoredSetting setting, const QString& text, bool on);
  // After a change of the SW-P-08 router's settings: reopens it when it is the router in use.
  void reopenSwp08Router(SettingsStore& settings);
  // Posts that write; fields send their text, boxes whether they are ticked.
  void storedSettingChanged(StoredSetting setting);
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
  std::map<StoredSetting, QWidget*> stored_;
  QPushButton* showToken_ = nullptr;
  QPushButton* generateToken_ = nullptr;
  // Set on the Qt thread while the core's loop is not using it; read on both.
  SettingsStore* settings_ = nullptr;
  std::function<void(bool)> setTakeMode_;
  ObserverToken settingsToken_;
  std::shared_ptr<std::atomic<bool>> following_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> showPending_{false};
  // The user's changes posted to the core's loop and not yet written (Qt thread only).
  int writesUnderWay_ = 0;
};

}  // namespace zirido::gui
