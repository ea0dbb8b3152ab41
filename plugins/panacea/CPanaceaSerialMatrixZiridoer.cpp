#include "plugins/panacea/CPanaceaSerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugins/panacea/PanaceaProtocol.hpp"

namespace zirido {

namespace {
constexpr const char* kControlCommandFailed = "Control Command Failed!";
}

// The size is unknown until the router tells it.
CPanaceaSerialMatrixZiridoer::CPanaceaSerialMatrixZiridoer() : CSerialPortDriver(0, 0, panacea::kLine) {
  // So that the application's first setAddress always counts as a change.
  _address = -1;
}

void CPanaceaSerialMatrixZiridoer::setAddress(std::int32_t address) {
  if (address == _address) return;
  _address = address;
  getMatrixSize();
  refresh();
}

CPanaceaSerialMatrixZiridoer::MatrixSize CPanaceaSerialMatrixZiridoer::getMatrixSize() {
  if (!isOpen()) return {};
  const auto answer = exchange(panacea::kSizeQuery);
  bool found = false;
  if (answer) {
    for (const auto part : panacea::splitAtLevel(*answer)) {
      const auto size = panacea::parseSizePart(part);
      if (!size || size->level != _address) continue;
      _numberOfInputs = size->inputs;
      _numberOfOutputs = size->outputs;
      kit::log("Matrix is %i x %i", size->inputs, size->outputs);
      found = true;
    }
  }
  if (found) {
    _isConnected = true;
  } else {
    _numberOfInputs = 0;
    _numberOfOutputs = 0;
    _isConnected = false;
    kit::log(kControlCommandFailed);
    if (!answer) closeIfGone();
  }
  postMatrixChanged();
  return {_numberOfInputs, _numberOfOutputs};
}

void CPanaceaSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  const auto answer = exchange(panacea::kStatusQuery);
  bool found = false;
  if (answer) {
    for (const auto part : panacea::splitAtLevel(*answer)) {
      const auto status = panacea::parseStatusPart(part);
      if (!status || status->level != _address) continue;
      found = true;
      // Only crosspoints inside the router's size (the table's 1024 entries while the size is
      // unknown): a number beyond it is no crosspoint this table can show.
      const std::int64_t outputs = _numberOfOutputs > 0 ? _numberOfOutputs.load() : kKitMaxPorts;
      const std::int64_t inputs = _numberOfInputs > 0 ? _numberOfInputs.load() : kKitMaxPorts;
      for (const auto& item : status->items) {
        if (item.output < 1 || item.output > outputs || item.input < 1 || item.input > inputs) continue;
        _outputStates[static_cast<std::size_t>(item.output - 1)] = static_cast<std::int32_t>(item.input - 1);
      }
    }
  }
  _isConnected = found;
  if (!answer) closeIfGone();
  postMatrixChanged();
}

bool CPanaceaSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // A number beyond the router's size would set a crosspoint the router does not have.
  if (output < 0 || output >= _numberOfOutputs || input < 0 || input >= _numberOfInputs) {
    kit::log("Cannot switch output %i to input %i: the router has %i inputs and %i outputs", output, input,
             _numberOfInputs.load(), _numberOfOutputs.load());
    return false;
  }
  if (exchange(panacea::takeCommand(output, input))) {
    _isConnected = true;
    if (!callLater(panacea::kRefreshDelay, [this] { refresh(); })) refresh();
    return true;
  }
  return failSwitch();
}

bool CPanaceaSerialMatrixZiridoer::sendSerialCommand(std::string_view command) {
  return _portReference.send({reinterpret_cast<const std::uint8_t*>(command.data()), command.size()});
}

std::optional<std::string> CPanaceaSerialMatrixZiridoer::getSerialStringUntilTerminationChar(char terminator) {
  const auto bytes = _portReference.readUntil(static_cast<std::uint8_t>(terminator), panacea::kAnswerLimit,
                                              panacea::kAnswerTimeoutSeconds);
  if (!bytes) return std::nullopt;
  return panacea::decodeAnswer(*bytes);
}

std::optional<std::string> CPanaceaSerialMatrixZiridoer::exchange(std::string_view command) {
  if (!sendSerialCommand(command)) return std::nullopt;
  return getSerialStringUntilTerminationChar(static_cast<char>(panacea::kPrompt));
}

}  // namespace zirido
