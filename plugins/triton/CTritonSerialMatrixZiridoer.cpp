#include "plugins/triton/CTritonSerialMatrixZiridoer.hpp"

#include <array>
#include <thread>

#include "plugin-kit/KitHost.hpp"

namespace zirido {

CTritonSerialMatrixZiridoer::CTritonSerialMatrixZiridoer(const triton::Model& model)
    : CSerialPortDriver(model.inputs, model.outputs, triton::kLine),
      _model(model),
      _nextRefreshMinimumDate(Clock::now()) {}

void CTritonSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  waitForRefreshSpacing();
  const triton::StatusRequest request = triton::statusRequest(_model, _address);
  std::array<std::uint8_t, triton::kRecordLength> reply{};
  const auto length = static_cast<std::int32_t>(_model.statusReplyLength());
  const bool sent = sendSerialCommand(request.data(), static_cast<std::int32_t>(request.size()));
  startRefreshSpacing();
  if (sent && getSerialData(reply.data(), length)) {
    for (const auto& entry : triton::statusRouting(_model, {reply.data(), static_cast<std::size_t>(length)})) {
      _outputStates[static_cast<std::size_t>(entry.output)] = entry.input;
    }
    _isConnected = true;
    postMatrixChanged();
    return;
  }
  exchangeFailed(_model.statusFailedLine);
}

bool CTritonSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // The command carries 7 bits of each index: a number beyond the router would reach it as
  // some other crosspoint, so it never goes out.
  if (!triton::withinSize(_model, output, input)) {
    kit::log("Not switching output %i to input %i: the router has %i outputs and %i inputs", output, input,
             _model.outputs, _model.inputs);
    return false;
  }
  if (_model.logsSwitch) kit::log(triton::kSwitchLine, output, input);
  // Every command goes out, whatever became of the one before; one acknowledgement suffices.
  bool acknowledged = false;
  for (const std::uint8_t code : _model.switchCodes.codes()) acknowledged |= sendCrosspoint(code, output, input);
  if (acknowledged) {
    _isConnected = true;
    refresh();
    return true;
  }
  exchangeFailed(_model.switchFailedLine);
  return false;
}

bool CTritonSerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command, std::int32_t byteCount) {
  return _portReference.send({command, static_cast<std::size_t>(byteCount)});
}

bool CTritonSerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return _portReference.readExactly({buffer, static_cast<std::size_t>(byteCount)}, _model.replyTimeoutSeconds);
}

bool CTritonSerialMatrixZiridoer::sendCrosspoint(std::uint8_t code, std::int32_t output, std::int32_t input) {
  std::array<std::uint8_t, triton::kRecordLength> record{};
  const triton::Crosspoint command = triton::crosspointCommand(_model, code, _address, output, input);
  std::copy(command.begin(), command.end(), record.begin());
  if (!sendSerialCommand(record.data(), static_cast<std::int32_t>(command.size()))) return false;
  if (!getSerialData(record.data(), static_cast<std::int32_t>(triton::kAcknowledgeLength))) return false;
  // Any byte acknowledges. A router that sends the manual's 3-byte frame has its output and
  // input on the way: they are read here, or they would land after the next command's flush
  // and be read as the start of the status reply. Their absence does not undo the
  // acknowledgement.
  if (triton::startsAcknowledgeFrame(code, record[0])) {
    getSerialData(record.data() + triton::kAcknowledgeLength,
                  static_cast<std::int32_t>(triton::kAcknowledgeFrameLength - triton::kAcknowledgeLength));
  }
  return true;
}

// The router needs a rest between status queries. The program serialises the calls into one
// driver, so waiting here holds back only this router's other requests.
void CTritonSerialMatrixZiridoer::waitForRefreshSpacing() {
  if (_model.refreshSpacingSeconds <= 0) return;
  std::this_thread::sleep_until(nextRefreshMinimumDate());
}

// Counted from after the query went out (and its pause), not from before the flush that
// precedes it, so that the starts of two queries are never closer than the spacing.
void CTritonSerialMatrixZiridoer::startRefreshSpacing() {
  if (_model.refreshSpacingSeconds <= 0) return;
  setNextRefreshMinimumDate(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(_model.refreshSpacingSeconds)));
}

void CTritonSerialMatrixZiridoer::exchangeFailed(std::string_view line) {
  _isConnected = false;
  kit::log(line);
  if (kit::portHasGoneAway(_portReference)) closePort();
  postMatrixChanged();
}

}  // namespace zirido
