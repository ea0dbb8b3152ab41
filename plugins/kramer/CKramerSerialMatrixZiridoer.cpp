#include "plugins/kramer/CKramerSerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugins/kramer/KramerProtocol.hpp"

namespace zirido {

CKramerSerialMatrixZiridoer::CKramerSerialMatrixZiridoer() : CSerialPortDriver(kramer::kInputs, kramer::kOutputs, kramer::kLine) {}

void CKramerSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  const kramer::Command query = kramer::statusQuery(_address);
  kramer::Status reply{};
  std::optional<kramer::Routing> routing;
  if (sendSerialCommand(query.data()) && getSerialData(reply.data(), kramer::kStatusLength)) {
    routing = kramer::parseStatus(reply);
  }
  if (routing) {
    _outputStates[0] = routing->output0;
    _outputStates[1] = routing->output1;
    _isConnected = true;
  } else {
    // The routing stays as last reported.
    _isConnected = false;
    reportFailure();
  }
  postMatrixChanged();
}

bool CKramerSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  if (!kit::crosspointWithin(output, input, _numberOfOutputs, _numberOfInputs)) return false;
  const kramer::Command command = kramer::switchCommand(_address, output, input);
  kramer::Acknowledge reply{};
  if (sendSerialCommand(command.data()) && getSerialData(reply.data(), kramer::kAcknowledgeLength) &&
      kramer::isAcknowledge(reply)) {
    _isConnected = true;
    refresh();
    return true;
  }
  return failSwitch();
}

bool CKramerSerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command) {
  return _portReference.send({command, kramer::kCommandLength});
}

bool CKramerSerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, kramer::kReplyTimeoutSeconds);
}

}  // namespace zirido
