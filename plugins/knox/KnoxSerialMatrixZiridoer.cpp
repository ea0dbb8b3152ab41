#include "plugins/knox/KnoxSerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/WireRange.hpp"
#include "plugins/knox/KnoxProtocol.hpp"

namespace zirido {

KnoxSerialMatrixZiridoer::KnoxSerialMatrixZiridoer() : CSerialPortDriver(knox::kInputs, knox::kOutputs, knox::kLine) {}

void KnoxSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  // The address goes out as one byte; cut to 8 bits it would ask another router.
  if (!addressSendable(knox::kLowestAddress, knox::kHighestAddress)) return;
  const knox::StatusQuery query = knox::statusQuery(_address);
  knox::StatusReply reply{};
  std::optional<knox::ReportedRouting> routing;
  if (sendSerialCommand(query.data(), query.size()) && getSerialData(reply.data(), knox::kStatusReplyLength)) {
    routing = knox::reportedRouting(reply);
  }
  // A reply naming an input the router does not have is garbled: nothing of it is taken.
  if (routing && routing->output0 < _numberOfInputs && routing->output1 < _numberOfInputs) {
    _outputStates[0] = routing->output0;
    _outputStates[1] = routing->output1;
    _isConnected = true;
  } else {
    _isConnected = false;
    reportFailure();
  }
  postMatrixChanged();
}

bool KnoxSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // Beyond "8" the digits run on into ":", ";", ... which the router would take as something else.
  if (!kit::crosspointWithin(output, input, knox::kOutputs, knox::kInputs)) return false;
  const knox::SwitchCommand command = knox::switchCommand(output, input);
  knox::SwitchReply reply{};
  if (sendSerialCommand(command.data(), command.size()) && getSerialData(reply.data(), knox::kSwitchReplyLength) &&
      knox::isAcknowledge(reply)) {
    _isConnected = true;
    refresh();
    return true;
  }
  return failSwitch();
}

bool KnoxSerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command, std::size_t byteCount) {
  return _portReference.send({command, byteCount});
}

bool KnoxSerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, knox::kReplyTimeoutSeconds);
}

}  // namespace zirido
