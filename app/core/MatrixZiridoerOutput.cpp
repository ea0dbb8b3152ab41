#include "app/core/MatrixZiridoerOutput.hpp"

#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {

MatrixZiridoerOutput::MatrixZiridoerOutput(std::weak_ptr<MatrixZiridoer> device, std::int32_t index)
    : _index(index), _device(std::move(device)) {}

SwitchResult MatrixZiridoerOutput::switchToInput(std::int32_t input) {
  const auto t0 = monotonicNow();
  const std::int32_t previous = _input.load();
  ConsoleLog::log("Asked to switch output %i (from REST or AppleScript) from input %i to input %i", _index, previous,
                  input);
  auto device = _device.lock();
  if (!device || !device->isConnected()) {
    ConsoleLog::log("Not switching output %i: the router is not connected", _index);
    return {false, kRouterNotConnectedError};
  }
  // Shown at once, before the router's own report.
  setInputAsInt(input);
  const SwitchOutcome outcome = device->switchOutput(_index, input);
  ConsoleLog::log("Ziridoing output %i (from REST or AppleScript) took %fs", _index, secondsSince(t0));
  if (outcome.made) return {true, {}};
  // Unless a report of the router has set it since, the cache goes back to what it was.
  std::int32_t expected = input;
  if (_input.compare_exchange_strong(expected, previous)) noteRouterListsChanged();
  ConsoleLog::log("Switching output %i to input %i failed", _index, input);
  return {false, outcome.error.empty() ? std::string(kSwitchFailedError) : outcome.error};
}

}  // namespace zirido
