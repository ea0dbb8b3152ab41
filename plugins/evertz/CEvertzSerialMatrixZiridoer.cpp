/*
 * Drives the 32x32 Evertz router over a serial port. ziridoOutput range-checks a crosspoint, sends
 * one switch command and reads its 3-byte reply; unless that reply is a refusal, it calls refresh.
 * refresh interrogates each output in turn, and readInterrogationReply stores each crosspoint the
 * router reports in _outputStates. _isConnected records whether the last exchange got through.
 */
#include "plugins/evertz/CEvertzSerialMatrixZiridoer.hpp"

#include <array>

#include "plugin-kit/KitHost.hpp"
#include "plugins/evertz/EvertzProtocol.hpp"

namespace zirido {

CEvertzSerialMatrixZiridoer::CEvertzSerialMatrixZiridoer() : CSerialPortDriver(evertz::kInputs, evertz::kOutputs, evertz::kLine) {}

void CEvertzSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  // A failed send skips only that output; the pass goes on, and the connection is marked down at
  // the end.
  bool allSent = true;
  for (std::int32_t output = 0; output < numberOfOutputs(); ++output) {
    const std::string command = evertz::interrogation(output);
    if (!sendSerialCommand(command.data(), static_cast<std::int32_t>(command.size()))) {
      allSent = false;
      continue;
    }
    if (!readInterrogationReply()) {
      // The outputs read so far keep their new states; the rest are not asked.
      _isConnected = false;
      reportFailure();
      postMatrixChanged();
      return;
    }
  }
  _isConnected = allSent;
  if (!allSent) reportFailure();
  postMatrixChanged();
}

bool CEvertzSerialMatrixZiridoer::readInterrogationReply() {
  evertz::ReplyLineParser parser;
  // A line ends at a carriage return, which is never fed to the parser, or is cut after
  // kReplyLineLimit bytes.
  for (std::int32_t read = 0; read < evertz::kReplyLineLimit; ++read) {
    std::uint8_t byte = 0;
    if (!getSerialData(&byte, 1)) return false;
    if (byte == evertz::kCarriageReturn) break;
    parser.feed(byte);
  }
  // The slot written is the one the reply names, which need not be the output just asked.
  if (const auto crosspoint = parser.crosspoint(numberOfOutputs(), numberOfInputs())) {
    // crosspoint already limits output to 0..numberOfOutputs()-1, so this index stays in range.
    _outputStates[static_cast<std::size_t>(crosspoint->output)] = crosspoint->input;
  }
  return true;
}

bool CEvertzSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  if (!kit::crosspointWithin(output, input, _numberOfOutputs, _numberOfInputs)) return false;
  const std::string command = evertz::switchCommand(output, input);
  std::array<std::uint8_t, evertz::kSwitchReplyLength> reply{};
  if (sendSerialCommand(command.data(), static_cast<std::int32_t>(command.size())) &&
      getSerialData(reply.data(), static_cast<std::int32_t>(reply.size())) && !evertz::isRefusal(reply)) {
    // The rest of the reply line is discarded by the flush before the next command.
    _isConnected = true;
    // Reads every output back, so the shown routing comes from the router's answers; refresh can
    // clear _isConnected again.
    refresh();
    return true;
  }
  return failSwitch();
}

bool CEvertzSerialMatrixZiridoer::sendSerialCommand(const char* command, std::int32_t byteCount) {
  return _portReference.send({reinterpret_cast<const std::uint8_t*>(command), static_cast<std::size_t>(byteCount)});
}

bool CEvertzSerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, evertz::kReplyTimeoutSeconds);
}

}  // namespace zirido
