#include "plugins/k2000/CK2000SerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/WireRange.hpp"

namespace zirido {

CK2000SerialMatrixZiridoer::CK2000SerialMatrixZiridoer()
    : CSerialPortDriver(k2000::kInputs, k2000::kOutputs, k2000::kLine) {}

void CK2000SerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  if (!addressSendable(k2000::kLowestAddress, k2000::kHighestAddress)) return;
  bool allAnswered = true;
  for (std::int32_t k = 0; k < _numberOfOutputs; ++k) {
    const k2000::Command status = k2000::statusCommand(_address, k);
    k2000::Reply reply{};
    // A command that could not be written went unanswered too: the refresh is not a success.
    if (!sendSerialCommand(status.data()) || !getSerialData(reply.data(), k2000::kStatusReplyLength)) {
      allAnswered = false;
      // Nothing more will come through a port that has gone away.
      if (_portReference.hungUp()) break;
      continue;
    }
    // An input beyond the router's size is a garbled reply: the output keeps its state.
    const std::int32_t input = k2000::statusInput(reply);
    if (input >= _numberOfInputs) {
      allAnswered = false;
      continue;
    }
    _outputStates[static_cast<std::size_t>(k)] = input;
  }
  if (allAnswered) {
    _isConnected = true;
  } else {
    _isConnected = false;
    reportFailure();
  }
  postMatrixChanged();
}

bool CK2000SerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // Numbers beyond the router's size would reach the wire as another crosspoint.
  if (!kit::crosspointWithin(output, input, k2000::kOutputs, k2000::kInputs)) return false;
  if (!addressSendable(k2000::kLowestAddress, k2000::kHighestAddress)) return false;
  const k2000::Command command = k2000::switchCommand(_address, output, input);
  k2000::Reply reply{};
  // The whole echo is read: bytes of it still on the way would land after the next command's
  // flush and be read as the first output's status.
  if (sendSerialCommand(command.data()) && getSerialData(reply.data(), k2000::kSwitchReplyLength) &&
      reply[0] == k2000::kAcknowledge) {
    _isConnected = true;
    refresh();
    return true;
  }
  return failSwitch();
}

std::int32_t CK2000SerialMatrixZiridoer::getNumberOfInputs() {
  const auto reply = querySize(k2000::inputCountQuery(_address));
  return reply ? k2000::inputCount(*reply).value_or(0) : 0;
}

std::int32_t CK2000SerialMatrixZiridoer::getNumberOfOutputs() {
  const auto reply = querySize(k2000::outputCountQuery(_address));
  return reply ? k2000::outputCount(*reply).value_or(0) : 0;
}

std::optional<k2000::Reply> CK2000SerialMatrixZiridoer::querySize(const k2000::Command& query) {
  if (!isOpen() || _address < k2000::kLowestAddress || _address > k2000::kHighestAddress) return std::nullopt;
  k2000::Reply reply{};
  if (!sendSerialCommand(query.data()) || !getSerialData(reply.data(), k2000::kSizeReplyLength)) return std::nullopt;
  return reply;
}

bool CK2000SerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command) {
  return _portReference.send({command, k2000::kCommandLength});
}

bool CK2000SerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, k2000::kReplyTimeoutSeconds);
}

}  // namespace zirido
