#pragma once
// The main window: the status line and the routing table, with the Preferences, Refresh and
// Quit commands, the filter and the quick switch, take mode and a presets panel.
// QtMainWindowView carries the router controller's calls from its main loop to the window.

#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <array>
#include <functional>
#include <mutex>
#include <optional>

#include "app/core/MainWindowController.hpp"
#include "app/gui/RoutingTableModel.hpp"
#include "app/gui/RoutingTableView.hpp"

namespace zirido::gui {

// What the window keeps between runs: where it stood, its panels and the named columns the
// user widened or narrowed.
struct MainWindowLayout {
  // The window without its frame, as before any maximizing.
  std::optional<QRect> geometry;
  bool maximized = false;
  // The presets panel: shown or not, its side and width (QMainWindow::saveState).
  QByteArray panels;
  // The output label column and the input pop-up column; 0: the table's own width.
  std::array<int, 2> columnWidths{};
  bool operator==(const MainWindowLayout&) const = default;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(MainWindowController& controller, RunLoop& loop, QWidget* parent = nullptr);

  RoutingTableModel* model() const { return model_; }
  RoutingTableView* table() const { return table_; }
  QLabel* statusText() const { return statusText_; }
  QLabel* statusImage() const { return statusImage_; }
  QAction* preferencesAction() const { return preferences_; }
  QAction* refreshAction() const { return refresh_; }
  QAction* quitAction() const { return quit_; }
  QAction* searchKnowledgeBaseAction() const { return searchKnowledgeBase_; }
  QAction* contactSupportAction() const { return contactSupport_; }
  QAction* undoAction() const { return undo_; }
  QAction* filterAction() const { return filterAction_; }
  QAction* savePresetAction() const { return savePreset_; }
  QMenu* recallPresetMenu() const { return recallPresets_; }
  QMenu* deletePresetMenu() const { return deletePresets_; }
  QLineEdit* filterField() const { return filter_; }
  QAction* quickSwitchAction() const { return quickSwitchAction_; }
  QLineEdit* quickSwitchField() const { return quickSwitch_; }
  // What the quick switch would do, or what is wrong with its text.
  QLabel* quickSwitchHint() const { return quickSwitchHint_; }
  QAction* takeModeAction() const { return takeMode_; }
  QAction* takeAction() const { return take_; }
  QAction* disarmAction() const { return disarm_; }
  QPushButton* takeButton() const { return takeButton_; }
  QDockWidget* presetsPanel() const { return presetsPanel_; }
  QListWidget* presetsList() const { return presetsList_; }
  QPushButton* savePresetButton() const { return savePresetButton_; }
  QPushButton* recallPresetButton() const { return recallPresetButton_; }
  QPushButton* deletePresetButton() const { return deletePresetButton_; }
  // Rows and input columns that match the filter text (number or name); all when nothing does.
  void applyFilter();
  // On the Qt thread: a brief message on the status bar.
  void showNotice(const QString& text);
  // The image name shown on the status line.
  const std::string& statusImageName() const { return statusImageName_; }

  // On the Qt thread.
  void showStatus(const QString& text, const std::string& imageName);
  // What the Preferences command opens.
  void setPreferencesHandler(std::function<void()> handler) { showPreferences_ = std::move(handler); }
  // What the Help menu's commands do; a command without one is disabled.
  void setHelpHandlers(std::function<void()> searchKnowledgeBase, std::function<void()> contactSupport);

  // Before the window is first shown: the layout of the last run, or none on a first run,
  // when the window takes the size the router needs once it knows the router.
  void applyLayout(const MainWindowLayout& layout);
  // The layout to keep; nothing until the window has been shown.
  std::optional<MainWindowLayout> currentLayout() const;
  // Sizes the window to show the whole table, within 80% of its screen's free area, and
  // centres it there.
  void fitToRouter();
  // `rect` (without the `frame` around it) as it should be restored with the screens there
  // are now: as it is while its title bar can be reached on some screen, else moved (and
  // shrunk if need be) onto the screen it overlaps most, or the nearest one.
  static QRect placedOnScreens(const QRect& rect, const QMargins& frame = {});

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void paintStatusImage();
  // Fills a presets submenu with the names, each doing `action` with its name.
  void fillPresetMenu(QMenu* menu, void (MainWindowController::*action)(const std::string&));
  // Asks for a name and saves the routing of every output under it.
  void askAndSavePreset();
  // The panel's action on its chosen preset.
  void onChosenPreset(void (MainWindowController::*action)(const std::string&));
  void fillPresetsList();
  void updateQuickSwitchHint();
  void sendQuickSwitch();
  // Take mode's controls, from the snapshot shown.
  void showTakeState();
  void buildPresetsPanel();
  // The widths the user gave the named columns, again after the table was rebuilt.
  void restoreColumnWidths();
  // After a reset of the table: its stored widths, and the first run's size.
  void tableWasReset();

  MainWindowController& controller_;
  RunLoop& loop_;
  RoutingTableModel* model_;
  RoutingTableView* table_;
  QLabel* statusImage_;
  QLabel* statusText_;
  std::string statusImageName_;
  QAction* preferences_;
  QAction* refresh_;
  QAction* quit_;
  QAction* searchKnowledgeBase_;
  QAction* contactSupport_;
  QAction* undo_;
  QAction* filterAction_;
  QAction* savePreset_;
  QMenu* recallPresets_;
  QMenu* deletePresets_;
  QLineEdit* filter_;
  QAction* quickSwitchAction_ = nullptr;
  QLineEdit* quickSwitch_ = nullptr;
  QLabel* quickSwitchHint_ = nullptr;
  QAction* takeMode_ = nullptr;
  QAction* take_ = nullptr;
  QAction* disarm_ = nullptr;
  QPushButton* takeButton_ = nullptr;
  QDockWidget* presetsPanel_ = nullptr;
  QListWidget* presetsList_ = nullptr;
  QPushButton* savePresetButton_ = nullptr;
  QPushButton* recallPresetButton_ = nullptr;
  QPushButton* deletePresetButton_ = nullptr;
  std::array<int, 2> columnWidths_{};
  // The table is being rebuilt: its columns' widths are its own, not the user's.
  bool resettingColumns_ = false;
  // A first run: the window fits the router once the router's size is known.
  bool fitPending_ = false;
  bool wasShown_ = false;
  std::function<void()> showPreferences_;
  std::function<void()> searchKnowledgeBaseHandler_;
  std::function<void()> contactSupportHandler_;
};

// The router controller's window, called on its main loop.
class QtMainWindowView : public MainWindowView {
 public:
  void attach(MainWindow* window);
  void setStatus(const std::string& text, const std::string& imageName) override;
  void setColumns(const std::vector<TableColumn>& columns) override;
  void setPopUpEntries(const std::vector<std::string>& titles) override;
  void reloadTable() override;
  void showNotice(const std::string& text) override;

 private:
  void refresh();
  std::mutex mutex_;
  QPointer<MainWindow> window_;
  // A status set before the window was attached.
  std::optional<std::pair<std::string, std::string>> status_;
};

}  // namespace zirido::gui
