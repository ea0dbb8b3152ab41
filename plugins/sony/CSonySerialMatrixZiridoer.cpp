#include "plugins/sony/CSonySerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugins/sony/SonyProtocol.hpp"

namespace zirido {

CSonySerialMatrixZiridoer::CSonySerialMatrixZiridoer() : CSerialPortDriver(sony::kInputs, sony::kOutputs, sony::kLine) {}

void CSonySerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  // No status query exists: the table says input 0 for both outputs.
  _outputStates[0] = 0;
  _outputStates[1] = 0;
  _isConnected = true;
  postMatrixChanged();
}

bool CSonySerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  const sony::Command command = sony::switchCommand(output, input);
  std::uint8_t reply = 0;
  if (sendSerialCommand(command.data()) && getSerialData(&reply, 1) && sony::isAcknowledge(reply)) {
    _isConnected = true;
    refresh();
    return true;
  }
  return failSwitch();
}

bool CSonySerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command) {
  return _portReference.send({command, sony::kCommandLength});
}

bool CSonySerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, sony::kReplyTimeoutSeconds);
}

}  // namespace zirido
