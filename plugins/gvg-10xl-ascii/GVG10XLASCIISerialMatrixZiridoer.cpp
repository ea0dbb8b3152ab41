#include "plugins/gvg-10xl-ascii/GVG10XLASCIISerialMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/WireRange.hpp"

namespace zirido {

GVG10XLASCIISerialMatrixZiridoer::GVG10XLASCIISerialMatrixZiridoer()
    : CSerialPortDriver(gvg10xl::kInputs, gvg10xl::kOutputs, gvg10xl::kLine) {}

void GVG10XLASCIISerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  // The address goes out as two hexadecimal digits; a larger one would name another router.
  if (!addressSendable(gvg10xl::kLowestAddress, gvg10xl::kHighestAddress)) return;
  std::optional<std::int32_t> selected;
  // A garbled digit, or an input the router does not have, is no answer: the table keeps
  // what it had rather than a number the router never meant.
  if (exchange(gvg10xl::statusRequest(_address), selected) && selected && *selected < gvg10xl::kInputs) {
    _outputStates[0] = *selected;
    _isConnected = true;
  } else {
    _isConnected = false;
    reportFailure();
  }
  postMatrixChanged();
}

bool GVG10XLASCIISerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // The input travels as one hexadecimal digit: 12 and above would switch a wrapped input.
  if (!kit::crosspointWithin(output, input, gvg10xl::kOutputs, gvg10xl::kInputs)) return false;
  if (!addressSendable(gvg10xl::kLowestAddress, gvg10xl::kHighestAddress)) return false;
  std::optional<std::int32_t> selected;
  if (exchange(gvg10xl::take(_address, input), selected) && selected == input) {
    _isConnected = true;
    kit::log("Control Command Succeeded!");
    refresh();
    return true;
  }
  return failSwitch();
}

bool GVG10XLASCIISerialMatrixZiridoer::sendSerialCommand(const gvg10xl::Command& command) {
  return _portReference.send({command.bytes.data(), static_cast<std::size_t>(command.byteCount)});
}

bool GVG10XLASCIISerialMatrixZiridoer::getSerialData(gvg10xl::Command& reply, std::int32_t byteCount) {
  return _portReference.readExactly({reply.bytes.data(), static_cast<std::size_t>(byteCount)},
                                    gvg10xl::kReplyTimeoutSeconds);
}

bool GVG10XLASCIISerialMatrixZiridoer::exchange(const gvg10xl::Command& command,
                                                std::optional<std::int32_t>& replyInput) {
  gvg10xl::Command reply;
  if (!sendSerialCommand(command) || !getSerialData(reply, gvg10xl::kReplyLength)) return false;
  replyInput = gvg10xl::replyInput(reply.bytes[0]);
  return true;
}

}  // namespace zirido
