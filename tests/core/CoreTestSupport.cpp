/*
 * Gives the bodies of the test doubles. ScriptedDriver records each opening, close, refresh and
 * switch the core asks of it, and answers from fields the test sets. Changes to routing, size and
 * connection are made through the driver base class, and each report is a Matrix Changed post.
 * RecordingView keeps each status, column set and pop-up list it is given, for tests to read on
 * the loop thread.
 */
#include "tests/core/CoreTestSupport.hpp"

namespace zirido::test {

bool ScriptedDriver::openPort(const std::string& name) {
  opened.push_back(name);
  // opensToFail is decremented on each call while openResult holds; with 3, the calls see 3, 2 and
  // 1 and fail, and the fourth sees 0 and succeeds. When openResult is false the count is not
  // touched.
  const bool result = openResult && opensToFail-- <= 0;
  setOpen(result);
  setConnected(result);
  return result;
}

// Only the open flag is cleared; the connected flag stays as the driver last set it.
void ScriptedDriver::closePort() {
  ++closes;
  setOpen(false);
}

// With postOnRefresh false a refresh is counted but reports nothing.
void ScriptedDriver::refresh() {
  ++refreshes;
  if (postOnRefresh) postMatrixChanged();
}

bool ScriptedDriver::ziridoOutput(std::int32_t output, std::int32_t input) {
  {
    // The switch is recorded before any result is chosen, so failed and refused switches are
    // listed too.
    std::lock_guard lock(mutex);
    switches.emplace_back(output, input);
  }
  if (!switchResult) return false;
  // A refused switch answers success but leaves the routing and posts nothing, so the core only
  // sees the router's unchanged state.
  if (refuseSwitches) return true;
  setOutputState(output, input);
  postMatrixChanged();
  return true;
}

// Opening by address always succeeds; the recorded name carries an "ip:" prefix to tell it from
// openPort's names.
bool ScriptedDriver::openPortWithIPAddress(const std::string& address) {
  opened.push_back("ip:" + address);
  setOpen(true);
  setConnected(true);
  return true;
}

std::optional<std::string> ScriptedDriver::inputLabelAtIndex(std::int32_t index) const {
  // Indices past the names set, and gaps left by setRouterInputName, give no name.
  if (index < 0 || static_cast<std::size_t>(index) >= inputNames_.size()) return std::nullopt;
  return inputNames_[static_cast<std::size_t>(index)];
}

std::optional<std::string> ScriptedDriver::outputLabelAtIndex(std::int32_t) const { return std::nullopt; }

void ScriptedDriver::setSize(std::int32_t inputs, std::int32_t outputs) {
  setNumberOfInputs(inputs);
  setNumberOfOutputs(outputs);
}

void ScriptedDriver::setRouterInputName(std::int32_t index, std::string name) {
  // The list grows so the index fits, and the gaps it leaves hold empty optionals.
  if (inputNames_.size() <= static_cast<std::size_t>(index)) inputNames_.resize(static_cast<std::size_t>(index) + 1);
  inputNames_[static_cast<std::size_t>(index)] = std::move(name);
}

void RecordingView::setStatus(const std::string& text, const std::string& imageName) {
  statuses.emplace_back(text, imageName);
  // onStatus runs after the status is recorded, so a callback that reads statuses sees this one
  // last.
  if (onStatus) onStatus(text);
}

void RecordingView::setColumns(const std::vector<TableColumn>& c) { columns = c; }

void RecordingView::setPopUpEntries(const std::vector<std::string>& titles) {
  popUpEntries = titles;
  ++popUpUpdates;
}

}  // namespace zirido::test
