#include "app/core/MainWindowController.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/core/Presets.hpp"
#include "app/core/QuickSwitch.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

std::int32_t clampToInt32(long value) {
  return static_cast<std::int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// Reads a column identifier written with "%i"; nothing for a named or malformed one.
std::optional<std::int32_t> inputColumnNumber(const std::string& column) {
  if (column.empty() || column.size() > 9) return std::nullopt;
  std::int32_t n = 0;
  for (char c : column) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string routerLockedText(std::int32_t output) {
  return format("Output %i is locked by another client of the router", output + 1);
}

std::chrono::milliseconds idleRefreshInterval(const SettingsStore& settings, long value) {
  const auto method = connectionMethodFromValue(value);
  if (!method) return std::chrono::milliseconds::zero();
  const IdleRefresh& own = connectionMethodInfo(*method).refresh;
  if (own.routerPushes) return std::chrono::milliseconds::zero();
  double seconds = own.seconds;
  // A value that is not a number (or is negative) is a mistake: the method's own applies.
  if (const auto stored = settings.value(keys::kRefreshInterval); stored && stored->is_number()) {
    const double set = stored->get<double>();
    if (set >= 0) seconds = std::min<double>(set, kMaxRefreshIntervalSeconds);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

MainWindowController::MainWindowController(RunLoop& loop, SettingsStore& settings, ApplicationDelegate& delegate,
                                           const DriverRegistry& registry, MainWindowView& view,
                                           AlertPresenter& alerts, NotificationCenter& center)
    : loop_(loop),
      settings_(settings),
      delegate_(delegate),
      registry_(registry),
      view_(view),
      alerts_(alerts),
      center_(center),
      loader_(center) {
  columns_ = {{kOutputLabelColumn, "Output"}, {kInputPopUpColumn, "Input"}, {kLockedColumn, ""}};
}

MainWindowController::~MainWindowController() {
  *alive_ = false;
  matrixChangedToken_.reset();
  settingsToken_.reset();
  connectionChangedToken_.reset();
  idleRefreshTimer_.cancel();
  // An idle refresh under way holds the driver and posts through the centre: let it end first.
  refreshQueue_.sync([] {});
  // So do the window's switches waiting for their answers (each bounded by kSwitchAnswerWait).
  switchQueue_.sync([] {});
}

void MainWindowController::onMainLoop(std::function<void()> fn) {
  if (loop_.isCurrent()) {
    fn();
    return;
  }
  loop_.post([alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void MainWindowController::awakeFromNib() {
  matrixChangedToken_ = center_.addObserver(kMatrixChangedNotification, nullptr, [this](const Notification&) {
    if (loop_.isCurrent()) {
      matrixChanged();
      return;
    }
    // Never block the posting driver: its thread may be a REST connection's. Reports that
    // arrive while one is already queued are folded into it: the handling re-reads everything.
    if (matrixChangedQueued_.exchange(true)) return;
    onMainLoop([this] {
      matrixChangedQueued_ = false;
      matrixChanged();
    });
  });
  settingsToken_ = center_.addObserver(SettingsStore::kDidChangeNotification, &settings_,
                                       [this](const Notification&) { onMainLoop([this] { preferencesChanged(); }); });
  connectionChangedToken_ = center_.addObserver(kConnectionChangedNotification, nullptr, [this](const Notification&) {
    onMainLoop([this] { connectionChanged(); });
  });
  delegate_.setController(this);
  view_.setColumns(columns_);
  reloadTable();
  openTimer_ = loop_.postAfter(openDelay_, [this] { openConnection(); });
}

void MainWindowController::showConnected(bool connected) {
  connected_ = connected;
  view_.setStatus(connected ? "Connected" : "Disconnected",
                  connected ? kStatusAvailableImage : kStatusUnavailableImage);
}

void MainWindowController::openConnection() {
  const auto methodValue = settings_.value(keys::kConnectionMethod);
  if (!methodValue) return;
  const std::int32_t value = clampToInt32(settings_.integer(keys::kConnectionMethod));
  const auto method = connectionMethodFromValue(value);
  const std::string argument =
      method ? settings_.string(connectionMethodInfo(*method).targetKey).value_or("") : std::string();

  if (method == ConnectionMethod::serialPlugin) {
    const auto type = settings_.string(keys::kMatrixTypeName).value_or("");
    loadMatrixZiridoerWithName(type);
    if (type.empty()) tellHowToConfigure();
  } else if (!method) {
    ConsoleLog::log("Connection method %i is not known; no router is opened", value);
  } else {
    DriverContext context{loop_, center_, settings_, &delegate_};
    if (auto driver = registry_.create(*method, context)) {
      setMatrixZiridoer(std::move(driver));
    } else {
      ConsoleLog::log("Connection method %i (%@) is not available in this build; no router is opened", value,
                      connectionMethodInfo(*method).consoleName);
    }
  }

  auto driver = matrixZiridoer();
  if (method == ConnectionMethod::videohubAtAddress) {
    if (driver) driver->openPortWithIPAddress(argument);
  } else {
    // Shown after the first exchange, not before it: whatever is done on seeing the status
    // comes after that exchange, whose report would otherwise overwrite a newer one (a switch
    // that failed meanwhile). A driver that reports while opening (a plug-in refreshes when
    // its port opens) must therefore not show it either.
    opening_ = true;
    const bool opened = driver ? driver->openPort(argument) : false;
    updateMatrixDimensions();
    if (driver) driver->refresh();
    opening_ = false;
    // Only the router's own report counts: an open port is not yet a connection.
    showConnected(opened && driver->isConnected());
  }
  _currentConnectionMethod = value;
  watchLink();
  scheduleIdleRefresh();
}

void MainWindowController::tellHowToConfigure() {
  if (std::exchange(toldHowToConfigure_, true)) return;
  ConsoleLog::log("No router is configured yet. In the desktop program choose one in File > Preferences...; "
                  "otherwise set \"%@\" and its target in %@ (examples in docs/example-settings/)",
                  keys::kConnectionMethod, settings_.path().string());
}

void MainWindowController::closeConnection() {
  reconnectTimer_.cancel();
  idleRefreshTimer_.cancel();
  backoff_.reset();
  linkWasUp_ = false;
  linkDown_ = false;
  if (auto driver = matrixZiridoer()) driver->closePort();
  setMatrixZiridoer(nullptr);
  showConnected(false);
}

void MainWindowController::reopenConnection() {
  auto driver = matrixZiridoer();
  const auto method = connectionMethodFromValue(_currentConnectionMethod);
  if (!driver || !method) return;
  const std::string argument = settings_.string(connectionMethodInfo(*method).targetKey).value_or("");
  if (method == ConnectionMethod::videohubAtAddress) {
    driver->openPortWithIPAddress(argument);
    return;
  }
  driver->openPort(argument);
  // Only the router's own report counts here: an attempt is not yet a connection.
  const bool connected = driver->isConnected();
  connected_ = connected;  // for the table's snapshot, published by the reload below
  updateMatrixDimensions();
  showConnected(connected);  // once the outputs are there
  driver->refresh();
  scheduleIdleRefresh();
}

void MainWindowController::watchLink() {
  auto driver = matrixZiridoer();
  if (!driver || !connectionMethodFromValue(_currentConnectionMethod)) return;
  if (driver->isOpen() && driver->isConnected()) {
    linkWasUp_ = true;
    backoff_.reset();
    reconnectTimer_.cancel();
    if (linkDown_) {
      linkDown_ = false;
      ConsoleLog::write(kRouterBackLine);
    }
    return;
  }
  // Open but not connected: the router itself is silent or not ready, which reopening the
  // port does not mend; the driver reports when that changes.
  if (driver->isOpen()) return;
  if (!settings_.boolean(keys::kReconnectAutomatically)) {
    reconnectTimer_.cancel();
    linkDown_ = false;
    return;
  }
  if (reconnectTimer_.pending()) return;
  if (!linkDown_) {
    linkDown_ = true;
    ConsoleLog::write(linkWasUp_ ? kRouterLostLine : kRouterUnreachableLine);
  }
  reconnectTimer_ = loop_.postAfter(backoff_.next(), [this] {
    reconnectTimer_ = Timer{};
    auto current = matrixZiridoer();
    if (current && !current->isOpen() && settings_.boolean(keys::kReconnectAutomatically)) reopenConnection();
    // An attempt that failed at once (a port that is still gone) schedules the next here; one
    // that is under way reports through "Matrix Changed".
    watchLink();
  });
}

void MainWindowController::loadMatrixZiridoerWithName(const std::string& name) {
  auto driver = loader_.load(pluginFolder_, name);
  if (!driver) return;
  driver->setAddress(clampToInt32(settings_.integer(keys::kSerialAddress)));
  setMatrixZiridoer(driver);
  ConsoleLog::log("Number of inputs = %i, number of outputs = %i", driver->numberOfInputs(),
                  driver->numberOfOutputs());
}

void MainWindowController::setMatrixZiridoer(std::shared_ptr<MatrixZiridoer> driver) {
  _matrixZiridoer.store(std::move(driver));
}

void MainWindowController::preferencesChanged() {
  const std::int32_t address = clampToInt32(settings_.integer(keys::kSerialAddress));
  updateInputPopUpButtons();
  auto driver = matrixZiridoer();
  if (address == (driver ? driver->address() : 0)) {
    reloadTable();
  } else {
    if (driver) driver->setAddress(address);
    updateMatrixDimensions();
    if (driver) driver->refresh();
  }
  // "Reconnect Automatically" may have been turned on or off, "Refresh Interval" changed.
  watchLink();
  scheduleIdleRefresh();
}

void MainWindowController::connectionChanged() {
  closeConnection();
  openConnection();
  // The freshly opened driver is refreshed; a failed opening is left to the reconnection.
  refreshDriver();
}

void MainWindowController::matrixChanged() {
  auto driver = matrixZiridoer();
  const bool connected = driver ? driver->isConnected() : false;
  connected_ = connected;  // for the table's snapshot, published by the reload below
  // Brings the output objects' inputs up to the router's report and reloads the table.
  updateMatrixDimensions();
  // The status after the outputs: a client that switches on seeing "Connected" finds them.
  if (!opening_) showConnected(connected);
  watchLink();
  // The router has just spoken: it is not idle.
  scheduleIdleRefresh();
}

void MainWindowController::scheduleIdleRefresh() {
  idleRefreshTimer_.cancel();
  const auto interval = idleRefreshInterval(settings_, _currentConnectionMethod);
  if (interval <= std::chrono::milliseconds::zero() || !matrixZiridoer()) return;
  idleRefreshTimer_ = loop_.postAfter(interval, [this] {
    idleRefreshTimer_ = Timer{};
    idleRefresh();
  });
}

void MainWindowController::idleRefresh() {
  auto driver = matrixZiridoer();
  // A closed driver is the reconnection's to reopen; its reopening starts the wait again.
  if (!driver || !driver->isOpen()) return;
  if (idleRefreshRunning_->exchange(true)) {
    // The last one is still waiting for the router: this one is skipped.
    scheduleIdleRefresh();
    return;
  }
  refreshQueue_.async([driver = std::move(driver), running = idleRefreshRunning_, alive = alive_, this] {
    // Under the driver's own lock: never beside a switch. A failed refresh reports the router
    // disconnected through "Matrix Changed".
    driver->refresh();
    *running = false;
    // A refresh that reported nothing still counts as the end of the idle time.
    loop_.post([alive, this] {
      if (*alive) scheduleIdleRefresh();
    });
  });
}

void MainWindowController::refreshAction() {
  auto driver = matrixZiridoer();
  if (driver && !driver->isOpen() && connectionMethodFromValue(_currentConnectionMethod)) {
    // The operator asks now: no waiting for the next attempt.
    reconnectTimer_.cancel();
    backoff_.reset();
    reopenConnection();
    reloadTable();
    watchLink();
    return;
  }
  refreshDriver();
}

void MainWindowController::refreshDriver() {
  if (auto driver = matrixZiridoer()) driver->refresh();
  reloadTable();
}

void MainWindowController::updateMatrixDimensions() {
  if (!loop_.isCurrent()) {
    loop_.runSync([this] { updateMatrixDimensions(); });
    return;
  }
  auto driver = matrixZiridoer();
  const std::int32_t n = driver ? driver->numberOfInputs() : 0;
  std::int32_t c = static_cast<std::int32_t>(columns_.size()) - kNamedColumnCount;
  const bool changed = c != n;
  for (; c < n; ++c) columns_.push_back({format("%i", c), format("%i", c + 1)});
  for (; c > n; --c) columns_.pop_back();
  if (changed) view_.setColumns(columns_);
  updateInputPopUpButtons();
  createOutputs();
  reloadTable();
}

void MainWindowController::updateInputPopUpButtons() {
  auto driver = matrixZiridoer();
  const std::int32_t n = driver ? driver->numberOfInputs() : 0;
  std::vector<std::string> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) entries.push_back(delegate_.inputLabelAtIndex(i));
  popUpEntries_ = std::move(entries);
  view_.setPopUpEntries(popUpEntries_);
}

void MainWindowController::createOutputs() {
  auto driver = matrixZiridoer();
  const std::int32_t n = driver ? driver->numberOfOutputs() : 0;
  // The same driver with as many outputs keeps its objects, whose inputs follow the router's
  // report: a busy router announces a change every few tens of milliseconds, and a switch
  // under way keeps the object it set.
  if (const auto kept = _outputs.load(); driver && kept && n > 0 && static_cast<std::int32_t>(kept->size()) == n &&
                                         kept->front()->device() == driver) {
    for (const auto& output : *kept) output->setInputAsInt(driver->outputState(output->index()));
    noteRouterListsChanged();
    return;
  }
  auto list = std::make_shared<OutputList>();
  list->reserve(static_cast<std::size_t>(std::max(n, 64)));
  // Each new object starts from the router's routing, not from input 1: a rebuild after a
  // settings change must not make REST and scripts report a routing the router does not have.
  for (std::int32_t o = 0; o < n; ++o) {
    auto output = std::make_shared<MatrixZiridoerOutput>(driver, o);
    output->setInputAsInt(driver->outputState(o));
    list->push_back(std::move(output));
  }
  _outputs.store(std::move(list));
  noteRouterListsChanged();
}

bool MainWindowController::checkIfOutputIsUnlockedAtIndex(std::uint32_t output) const {
  const auto accesses = settings_.boolList(keys::kOutputAccesses, kUnlocked);
  if (!accesses || output >= accesses->size()) return true;
  return (*accesses)[output];
}

void MainWindowController::reloadTable() {
  // Every change the router reports (labels and sizes included) comes through here.
  noteRouterListsChanged();
  auto snap = std::make_shared<TableSnapshot>();
  auto driver = matrixZiridoer();
  snap->connected = connected_;
  snap->columns = columns_;
  snap->popUpEntries = popUpEntries_;
  snap->numberOfInputs = driver ? driver->numberOfInputs() : 0;
  const std::int32_t rows = driver ? driver->numberOfOutputs() : 0;
  snap->takeMode = settings_.boolean(keys::kTakeMode);
  if (armed_ && (!snap->takeMode || armed_->output >= rows || armed_->input >= snap->numberOfInputs)) armed_.reset();
  if (armed_) {
    snap->armedOutput = armed_->output;
    snap->armedInput = armed_->input;
  }
  const auto accesses = settings_.boolList(keys::kOutputAccesses, kUnlocked);
  snap->outputLabels.reserve(static_cast<std::size_t>(rows));
  snap->routing.reserve(static_cast<std::size_t>(rows));
  snap->locked.reserve(static_cast<std::size_t>(rows));
  snap->lockedByRouter.reserve(static_cast<std::size_t>(rows));
  snap->pending.assign(static_cast<std::size_t>(rows), -1);
  for (std::int32_t r = 0; r < rows; ++r) {
    snap->outputLabels.push_back(delegate_.outputLabelAtIndex(r));
    snap->routing.push_back(driver->outputState(r));
    const auto i = static_cast<std::size_t>(r);
    snap->locked.push_back(accesses && i < accesses->size() && !(*accesses)[i]);
    snap->lockedByRouter.push_back(driver->outputLockedByRouter(r));
  }
  for (const auto& [row, switching] : pending_)
    if (row < rows) snap->pending[static_cast<std::size_t>(row)] = switching.input;
  snapshot_.store(std::move(snap));
  view_.reloadTable();
}

std::int32_t MainWindowController::numberOfRowsInTableView() const {
  return static_cast<std::int32_t>(snapshot()->routing.size());
}

CellValue MainWindowController::objectValue(const std::string& column, std::int32_t row) const {
  return objectValue(*snapshot(), column, row);
}

CellValue MainWindowController::objectValue(const TableSnapshot& snap, const std::string& column, std::int32_t row) {
  if (row < 0 || static_cast<std::size_t>(row) >= snap.routing.size()) return std::monostate{};
  const auto r = static_cast<std::size_t>(row);
  if (column == kOutputLabelColumn) return snap.outputLabels[r];
  if (column == kInputPopUpColumn) return snap.routing[r];
  if (column == kLockedColumn) {
    // The router's lock is the stronger: the operator cannot open it from here.
    if (r < snap.lockedByRouter.size() && snap.lockedByRouter[r]) return ImageName{kRouterLockedIconImage};
    return snap.locked[r] ? CellValue(ImageName{kLockedIconImage}) : std::monostate{};
  }
  const auto input = inputColumnNumber(column);
  return input.has_value() && snap.routing[r] == *input;
}

void MainWindowController::setObjectValue(const CellValue& value, const std::string& column, std::int32_t row) {
  auto driver = matrixZiridoer();
  const std::int32_t rows = driver ? driver->numberOfOutputs() : 0;
  if (row < 0 || row >= rows) {
    ConsoleLog::log("Ignoring a switch of row %i: the router has %i outputs", row, rows);
    return;
  }
  // The lock is tested first, whatever was chosen.
  if (refusedAsLocked(row)) return;
  const bool fromPopUp = column == kInputPopUpColumn;
  std::optional<std::int32_t> input;
  if (fromPopUp) {
    if (const auto* chosen = std::get_if<std::int32_t>(&value)) input = *chosen;
  } else {
    input = inputColumnNumber(column);
  }
  if (!input || *input < 0 || *input >= driver->numberOfInputs()) {
    ConsoleLog::log("Ignoring a switch of output %i from column '%@': no such input", row + 1, column);
    return;
  }
  // Refused before a take-mode switch is armed, as the operator's lock is.
  if (refusedAtRouter(*driver, row)) return;
  const char* line = fromPopUp ? "Ziridoing (from popup button) output %i to input %i took %fs"
                                : "Ziridoing (from table) output %i to input %i took %fs";
  if (settings_.boolean(keys::kTakeMode)) {
    armed_ = ArmedSwitch{row, *input, line};
    reloadTable();
    return;
  }
  ziridoFromWindow(row, *input, line);
}

bool MainWindowController::refusedAsLocked(std::int32_t row) {
  if (checkIfOutputIsUnlockedAtIndex(static_cast<std::uint32_t>(row))) return false;
  alerts_.runModal({"Output Locked Error",
                    "The selected output is currently locked.\nPlease check the Preferences->Access to unlock it.",
                    {"OK"},
                    false});
  return true;
}

bool MainWindowController::ziridoFromWindow(std::int32_t row, std::int32_t input, const char* line) {
  auto driver = matrixZiridoer();
  if (!driver) return false;
  if (!driver->isConnected()) {
    ConsoleLog::log("Not switching output %i to input %i: the router is not connected", row + 1, input + 1);
    alerts_.runModal({"Router Not Connected",
                      "The output was not switched because the router is not connected.\nUse File > Refresh to "
                      "connect again, or check the connection in the Preferences.",
                      {"OK"},
                      false});
    return false;
  }
  if (refusedAtRouter(*driver, row)) return false;
  const std::int32_t from = driver->outputState(row);
  if (driver->answersSwitches()) {
    // Undo takes the switch back to the router's input, whatever the answer turns out to be;
    // a refusal forgets it again.
    if (from != input) lastSwitch_ = WindowSwitch{row, from, input};
    switchAwaitingAnswer(std::move(driver), row, input, line);
    return true;
  }
  const auto t0 = monotonicNow();
  const bool passed = driver->ziridoOutput(row, input);
  ConsoleLog::log(line, row + 1, input + 1, secondsSince(t0));
  if (!passed) {
    ConsoleLog::log("Switching output %i to input %i failed", row + 1, input + 1);
    alerts_.runModal({"Switch Failed",
                      format("The router did not take the switch of output %i to input %i.", row + 1, input + 1),
                      {"OK"},
                      false});
    reloadTable();
    return false;
  }
  if (from != input) lastSwitch_ = WindowSwitch{row, from, input};
  checkSwitchLater(row, input);
  return true;
}

bool MainWindowController::refusedAtRouter(const MatrixZiridoer& driver, std::int32_t row) {
  if (!driver.outputLockedByRouter(row)) return false;
  notice(routerLockedText(row));
  return true;
}

void MainWindowController::switchAwaitingAnswer(std::shared_ptr<MatrixZiridoer> driver, std::int32_t row,
                                                std::int32_t input, const char* line) {
  const std::uint64_t id = ++lastSwitchId_;
  pending_[row] = PendingSwitch{input, id};
  reloadTable();
  const auto t0 = monotonicNow();
  // The destructor waits for this queue, so `this` outlives the task; what it posts checks alive_.
  switchQueue_.async([this, driver = std::move(driver), row, input, id, t0, line, alive = alive_] {
    const SwitchOutcome outcome = driver->switchOutput(row, input);
    const double seconds = secondsSince(t0);
    loop_.post([this, alive, row, input, id, outcome, seconds, line] {
      if (*alive) switchAnswered(row, input, id, outcome, seconds, line);
    });
  });
}

void MainWindowController::switchAnswered(std::int32_t row, std::int32_t input, std::uint64_t id,
                                          const SwitchOutcome& outcome, double seconds, const char* line) {
  ConsoleLog::log(line, row + 1, input + 1, seconds);
  // A later switch of the same row keeps its own pending mark.
  if (const auto it = pending_.find(row); it != pending_.end() && it->second.id == id) pending_.erase(it);
  if (outcome.made) {
    reloadTable();
    checkSwitchLater(row, input);
    return;
  }
  ConsoleLog::log("Switching output %i to input %i failed", row + 1, input + 1);
  if (lastSwitch_ && lastSwitch_->output == row && lastSwitch_->to == input) lastSwitch_.reset();
  const std::string why = outcome.error.empty() ? std::string(kSwitchFailedError) : outcome.error;
  // The row shows the router's input again with the reload.
  notice(format("%@: output %i was not switched to input %i", why, row + 1, input + 1));
  reloadTable();
}

void MainWindowController::checkSwitchLater(std::int32_t row, std::int32_t input) {
  // A router that overrides the switch (or refuses it without saying) shows it within a second.
  std::erase_if(switchChecks_, [](const Timer& t) { return !t.pending(); });
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  switchChecks_.push_back(loop_.postAfter(switchCheckDelay_, [this, alive, row, input] {
    const auto guard = alive.lock();
    if (!guard || !*guard) return;
    auto now = matrixZiridoer();
    if (!now || row >= now->numberOfOutputs()) return;
    const std::int32_t reported = now->outputState(row);
    if (reported == input) return;
    if (lastSwitch_ && lastSwitch_->output == row && lastSwitch_->to == input) lastSwitch_.reset();
    const bool known = reported >= 0 && reported < now->numberOfInputs();
    notice(known ? format("Output %i did not take input %i: the router reports input %i", row + 1, input + 1,
                          reported + 1)
                 : format("Output %i did not take input %i", row + 1, input + 1));
  }));
}

void MainWindowController::notice(const std::string& text) {
  ConsoleLog::log("%@", text);
  view_.showNotice(text);
}

bool MainWindowController::switchOutput(std::int32_t output, std::int32_t input) {
  auto driver = matrixZiridoer();
  if (!driver || output < 0 || output >= driver->numberOfOutputs() || input < 0 || input >= driver->numberOfInputs())
    return false;
  if (refusedAsLocked(output)) return false;
  return ziridoFromWindow(output, input, "Ziridoing (from keyboard) output %i to input %i took %fs");
}

bool MainWindowController::undoLastSwitch() {
  auto driver = matrixZiridoer();
  if (!lastSwitch_ || !driver || lastSwitch_->from < 0 || lastSwitch_->from >= driver->numberOfInputs()) {
    notice("Nothing to undo");
    return false;
  }
  const WindowSwitch last = *lastSwitch_;
  if (!checkIfOutputIsUnlockedAtIndex(static_cast<std::uint32_t>(last.output))) {
    notice(format("Output %i is locked; its last switch is not undone", last.output + 1));
    return false;
  }
  const bool passed = ziridoFromWindow(last.output, last.from, "Ziridoing (undo) output %i to input %i took %fs");
  // One step: the undo itself is not undone.
  lastSwitch_.reset();
  return passed;
}

void MainWindowController::setOutputLocked(std::int32_t output, bool locked) {
  zirido::setOutputLocked(settings_, output, locked);
}

void MainWindowController::savePreset(const std::string& name, const std::vector<std::int32_t>& outputs) {
  PresetStore* store = delegate_.presets();
  if (!store) return;
  if (!isValidPresetName(name)) {
    notice(format("\"%@\" is not a preset name: 1 to 64 characters, no \"/\"", name));
    return;
  }
  const auto preset = capturePreset(delegate_, outputs);
  if (preset.empty()) {
    notice("No output has a known routing to save");
    return;
  }
  if (!store->save(name, preset)) {
    notice(format("Preset \"%@\" could not be written to the settings file", name));
    return;
  }
  notice(format("Saved preset \"%@\" (%i outputs)", name, static_cast<int>(preset.size())));
}

void MainWindowController::recallPreset(const std::string& name) {
  PresetStore* store = delegate_.presets();
  const auto preset = store ? store->preset(name) : std::nullopt;
  if (!preset) {
    notice(format("There is no preset \"%@\"", name));
    return;
  }
  notice(describeRecall(name, zirido::recallPreset(delegate_, *preset)));
}

std::vector<std::string> MainWindowController::presetNames() const {
  PresetStore* store = delegate_.presets();
  return store ? store->names() : std::vector<std::string>{};
}

void MainWindowController::deletePreset(const std::string& name) {
  PresetStore* store = delegate_.presets();
  if (store && store->remove(name)) notice(format("Deleted preset \"%@\"", name));
}

void MainWindowController::setTakeMode(bool on) {
  if (!on) armed_.reset();
  // The settings change reloads the table.
  settings_.set(keys::kTakeMode, on);
}

bool MainWindowController::take() {
  if (!armed_) return false;
  const ArmedSwitch armed = *std::exchange(armed_, std::nullopt);
  auto driver = matrixZiridoer();
  bool passed = false;
  if (driver && armed.output < driver->numberOfOutputs() && armed.input < driver->numberOfInputs() &&
      !refusedAsLocked(armed.output)) {
    passed = ziridoFromWindow(armed.output, armed.input, armed.line);
  }
  reloadTable();
  return passed;
}

void MainWindowController::disarm() {
  if (!armed_) return;
  armed_.reset();
  reloadTable();
}

bool MainWindowController::quickSwitch(const std::string& text) {
  const auto shown = snapshot();
  const auto parse = parseQuickSwitch(text, shown->outputLabels, shown->popUpEntries);
  if (!parse.target) {
    if (!parse.problem.empty()) notice(parse.problem);
    return false;
  }
  return switchOutput(parse.target->output, parse.target->input);
}

}  // namespace zirido
