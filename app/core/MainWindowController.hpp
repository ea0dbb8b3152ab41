#pragma once
// The router controller: owns the one current driver and its output objects, opens the
// configured connection (2 seconds after start and after every connection change), turns
// every "Matrix Changed" into one refresh of the window on the main loop, and enforces the
// output locks for switches from the window.
//
// A router that does not report its own changes is refreshed when it has been idle for the
// "Refresh Interval" (no report, no switch): a change made at its panel or by another
// controller shows, and a router that stopped answering is found out by the failed refresh.
// The refresh runs on a queue of its own, so the main loop never waits for the router; a
// switch waits for it as for any exchange under the driver's lock, and a refresh still under
// way when the next is due makes that one skipped.
//
// A switch from the window to a router that answers each switch (MatrixZiridoer::answersSwitches)
// is handed to that driver on a queue of the controller's own, never waited for on the main
// loop: the table shows it pending until the answer, and a refusal or silence is said on the
// status line while the row keeps the router's input. Other drivers (serial plug-ins) switch
// on the main loop and report their own result. An output that the router reports locked by
// another of its clients is refused before anything is sent, with the REST API's words.
//
// A driver that is closed after the controller opened it (its link ended, its port went
// away, or the router was not there at all) is reopened with a back-off while "Reconnect
// Automatically" is on: one console line when the link goes down, one when it is back.
//
// Everything runs on the main loop except the readers: driver(), outputs(), snapshot() and
// the table's cell reads are safe from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ConnectionMethod.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/core/MainWindowView.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/PluginLoader.hpp"
#include "app/core/RouterController.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/platform/SharedSlot.hpp"

namespace zirido {

class ApplicationDelegate;

// The waits between attempts to reopen a lost connection: from `initial`, doubling each
// time, never more than `limit`.
class ReconnectBackoff {
 public:
  using Duration = std::chrono::milliseconds;
  explicit ReconnectBackoff(Duration initial = std::chrono::seconds(1), Duration limit = std::chrono::seconds(10))
      : initial_(initial), limit_(std::max(initial, limit)), next_(initial) {}
  // The wait before the coming attempt; the one after it is twice as long.
  Duration next() {
    const Duration wait = next_;
    next_ = std::min(next_ * 2, limit_);
    return wait;
  }
  void reset() { next_ = initial_; }

 private:
  Duration initial_;
  Duration limit_;
  Duration next_;
};

inline constexpr const char* kRouterLostLine = "Lost the connection to the router; reconnecting automatically";
inline constexpr const char* kRouterUnreachableLine = "Cannot reach the router; trying again automatically";
inline constexpr const char* kRouterBackLine = "The connection to the router is back";
// The padlock of an output that the router itself reports locked by another of its clients:
// closed, and not the operator's to open.
inline constexpr const char* kRouterLockedIconImage = "RouterLockedIcon";

// Why a switch of 0-based `output` is refused when the router reports it locked by another of
// its clients: the same words as the driver's answer to the REST API.
std::string routerLockedText(std::int32_t output);

// How long a router of connection method `method` (a stored value) may stay idle before the
// core refreshes it: "Refresh Interval" when set, else the method's own interval; zero (never)
// for a router that pushes its changes, for an unknown method and for 0.
std::chrono::milliseconds idleRefreshInterval(const SettingsStore& settings, long method);

// What the window shows, as of the last reload; immutable once published.
struct TableSnapshot {
  bool connected = false;
  std::vector<TableColumn> columns;
  std::vector<std::string> popUpEntries;
  std::vector<std::string> outputLabels;  // one per row
  std::vector<std::int32_t> routing;      // one per row: the 0-based input, maybe outside the inputs
  std::vector<bool> locked;               // one per row: the operator's lock
  std::vector<bool> lockedByRouter;       // one per row: locked by another client of the router
  std::vector<std::int32_t> pending;      // one per row: the input of a switch awaiting the router's answer, or -1
  std::int32_t numberOfInputs = 0;
  bool takeMode = false;
  // Take mode: the switch chosen and not yet sent (-1 when none is armed).
  std::int32_t armedOutput = -1;
  std::int32_t armedInput = -1;
};

class MainWindowController final : public RouterController {
 public:
  MainWindowController(RunLoop& loop, SettingsStore& settings, ApplicationDelegate& delegate,
                       const DriverRegistry& registry, MainWindowView& view, AlertPresenter& alerts,
                       NotificationCenter& center = NotificationCenter::defaultCenter());
  ~MainWindowController() override;
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  // Where plug-ins are looked up; the "Plugins" folder beside the program unless set.
  void setPluginFolder(std::filesystem::path folder) { pluginFolder_ = std::move(folder); }
  // The delay before the first opening (2 seconds).
  void setOpenDelay(std::chrono::milliseconds delay) { openDelay_ = delay; }
  // The waits between attempts to reopen a lost connection (1 s doubling to 10 s).
  void setReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds limit) {
    backoff_ = ReconnectBackoff(initial, limit);
  }

  void awakeFromNib();
  void openConnection();
  void closeConnection() override;
  void loadMatrixZiridoerWithName(const std::string& name);
  void setMatrixZiridoer(std::shared_ptr<MatrixZiridoer> driver);
  std::shared_ptr<MatrixZiridoer> matrixZiridoer() const override { return _matrixZiridoer.load(); }
  std::int32_t connectionMethod() const override { return _currentConnectionMethod; }
  std::shared_ptr<const OutputList> outputs() const override { return _outputs.load(); }

  void preferencesChanged();
  void connectionChanged();
  void matrixChanged();
  // The window's refresh: reopens a closed connection at once, else refreshes the driver.
  void refreshAction();

  void updateMatrixDimensions();
  void updateInputPopUpButtons();
  void createOutputs();
  bool checkIfOutputIsUnlockedAtIndex(std::uint32_t output) const;

  // The routing table's data source.
  std::int32_t numberOfRowsInTableView() const;
  CellValue objectValue(const std::string& column, std::int32_t row) const;
  // The same cell as `snapshot` shows it: a window that draws an earlier snapshot than the
  // current one stays consistent with what it has announced.
  static CellValue objectValue(const TableSnapshot& snapshot, const std::string& column, std::int32_t row);
  void setObjectValue(const CellValue& value, const std::string& column, std::int32_t row);

  // The operator's actions beyond the table's cells, on the main loop. Each switch from the
  // window is refused for a locked output as a click in the table is; one that passed is
  // checked a second later, and a notice says when the router reports another input then.
  // A switch asked for by number: true when it was passed to the router.
  bool switchOutput(std::int32_t output, std::int32_t input);
  // Switches the output of the window's last switch back to the input it had; false when
  // there is nothing to undo.
  bool undoLastSwitch();
  // The padlock: writes the same setting as the Access tab of the settings window.
  void setOutputLocked(std::int32_t output, bool locked);
  // Presets from the window (all outputs when `outputs` is empty); the outcome is a notice.
  void savePreset(const std::string& name, const std::vector<std::int32_t>& outputs = {});
  void recallPreset(const std::string& name);
  void deletePreset(const std::string& name);
  // Safe from any thread.
  std::vector<std::string> presetNames() const;
  // Take mode ("Take Mode"): a choice in the table arms its switch instead of sending it;
  // `take` sends the armed switch (locks tested again), `disarm` forgets it. Turning take
  // mode off, or a router that no longer has the output or input, disarms.
  void setTakeMode(bool on);
  bool take();
  void disarm();
  // The quick switch: an output, then an input, by number or label. False (with a notice)
  // when the text names no one switch.
  bool quickSwitch(const std::string& text);
  // The wait before a switch that the router still reports otherwise counts as not taken.
  void setSwitchCheckDelay(std::chrono::milliseconds delay) { switchCheckDelay_ = delay; }
  // Waits until the window's switches handed to the driver so far have their answers (each
  // kSwitchAnswerWait at most); their outcome then waits on the main loop. Never on the main loop.
  void waitForWindowSwitches() { switchQueue_.sync([] {}); }

  std::shared_ptr<const TableSnapshot> snapshot() const { return snapshot_.load(); }
  const std::vector<TableColumn>& columns() const { return columns_; }
  PluginLoader& pluginLoader() { return loader_; }

 private:
  void showConnected(bool connected);
  // Said once: what a first start with the default settings should do next.
  void tellHowToConfigure();
  void reloadTable();
  void onMainLoop(std::function<void()> fn);
  void refreshDriver();
  // Opens the current driver again with the configured connection.
  void reopenConnection();
  // After every open and every report: schedules the reopening of a closed driver, and says
  // when a lost link is back.
  void watchLink();
  // (Re)starts the wait before the next idle refresh: after every open, report and change of
  // the settings. Nothing for a router that pushes or an interval of 0.
  void scheduleIdleRefresh();
  void idleRefresh();
  // The switch of a window row after its checks; logs `line` with the 1-based numbers and the time.
  bool ziridoFromWindow(std::int32_t row, std::int32_t input, const char* line);
  void notice(const std::string& text);
  // Shows "Output Locked Error" for a locked row.
  bool refusedAsLocked(std::int32_t row);
  // Says why, for an output that the router reports locked by another of its clients.
  bool refusedAtRouter(const MatrixZiridoer& driver, std::int32_t row);
  // The switch check: a second later, a notice when the router reports another input.
  void checkSwitchLater(std::int32_t row, std::int32_t input);
  // Hands the switch to `driver` on the switch queue and shows it pending until it is answered.
  void switchAwaitingAnswer(std::shared_ptr<MatrixZiridoer> driver, std::int32_t row, std::int32_t input,
                            const char* line);
  // Main loop: what the router answered to a switch from the window.
  void switchAnswered(std::int32_t row, std::int32_t input, std::uint64_t id, const SwitchOutcome& outcome,
                      double seconds, const char* line);

  RunLoop& loop_;
  SettingsStore& settings_;
  ApplicationDelegate& delegate_;
  const DriverRegistry& registry_;
  MainWindowView& view_;
  AlertPresenter& alerts_;
  NotificationCenter& center_;
  PluginLoader loader_;
  std::filesystem::path pluginFolder_ = PluginLoader::defaultFolder();
  std::chrono::milliseconds openDelay_{2000};

  SharedSlot<MatrixZiridoer> _matrixZiridoer;
  std::atomic<std::int32_t> _currentConnectionMethod{-1};
  SharedSlot<const OutputList> _outputs{std::make_shared<const OutputList>()};
  std::vector<TableColumn> columns_;
  std::vector<std::string> popUpEntries_;
  bool connected_ = false;
  // Between opening a driver and its first refresh: the driver's own reports update the table
  // but leave the status to the opening, which shows it once both exchanges are over.
  bool opening_ = false;
  bool toldHowToConfigure_ = false;
  SharedSlot<const TableSnapshot> snapshot_{std::make_shared<const TableSnapshot>()};
  std::atomic<bool> matrixChangedQueued_{false};
  // Keeps posted work from running after destruction.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  struct WindowSwitch {
    std::int32_t output;
    std::int32_t from;
    std::int32_t to;
  };
  std::optional<WindowSwitch> lastSwitch_;
  struct ArmedSwitch {
    std::int32_t output;
    std::int32_t input;
    const char* line;  // the console line of the choice that armed it
  };
  std::optional<ArmedSwitch> armed_;
  std::vector<Timer> switchChecks_;
  struct PendingSwitch {
    std::int32_t input;
    std::uint64_t id;
  };
  std::map<std::int32_t, PendingSwitch> pending_;  // by row
  std::uint64_t lastSwitchId_ = 0;
  // Where the window's switches wait for the router's answer, one after another, in order.
  SerialQueue switchQueue_;
  std::chrono::milliseconds switchCheckDelay_{1000};

  Timer openTimer_;
  Timer reconnectTimer_;
  Timer idleRefreshTimer_;
  // Where idle refreshes run (they may wait for a serial router), and whether one is under way.
  SerialQueue refreshQueue_;
  std::shared_ptr<std::atomic<bool>> idleRefreshRunning_ = std::make_shared<std::atomic<bool>>(false);
  ReconnectBackoff backoff_;
  bool linkWasUp_ = false;  // the current driver has been connected
  bool linkDown_ = false;   // an outage has been said and is not over
  ObserverToken matrixChangedToken_;
  ObserverToken settingsToken_;
  ObserverToken connectionChangedToken_;
};

}  // namespace zirido
