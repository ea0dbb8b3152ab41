#include "plugins/knox-rs/KnoxRSSerialMatrixZiridoer.hpp"

#include <algorithm>
#include <chrono>

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/WireRange.hpp"

namespace zirido {

KnoxRSSerialMatrixZiridoer::KnoxRSSerialMatrixZiridoer()
    : CSerialPortDriver(knoxrs::kInputs, knoxrs::kOutputs, knoxrs::kLine) {}

void KnoxRSSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  knoxrs::StatusReport report;
  if (sendSerialCommand(knoxrs::statusQuery()) && getSerialData(report) == knoxrs::Progress::Done) {
    for (std::int32_t output = 0; output < knoxrs::kOutputs; ++output) {
      _outputStates[static_cast<std::size_t>(output)] = report.inputs()[static_cast<std::size_t>(output)];
    }
    _isConnected = true;
  } else {
    // A report cut short or garbled is not taken in part: the table keeps what it had.
    _isConnected = false;
    reportFailure();
  }
  postMatrixChanged();
}

bool KnoxRSSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  // One digit each: beyond "8" the command would name another crosspoint or none.
  if (!kit::crosspointWithin(output, input, knoxrs::kOutputs, knoxrs::kInputs)) return false;
  knoxrs::SwitchAnswer answer;
  if (sendSerialCommand(knoxrs::switchCommand(output, input)) && getSerialData(answer) == knoxrs::Progress::Done) {
    _isConnected = true;
    refresh();
    return true;
  }
  // ERROR, silence or noise: the switch was not made as far as the program can tell.
  return failSwitch();
}

bool KnoxRSSerialMatrixZiridoer::sendSerialCommand(std::span<const std::uint8_t> command) {
  return _portReference.send(command);
}

template <class Reader>
knoxrs::Progress KnoxRSSerialMatrixZiridoer::getSerialData(Reader& reader) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(knoxrs::kAnswerTimeoutSeconds);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return knoxrs::Progress::More;
    std::uint8_t byte = 0;
    if (!_portReference.readExactly({&byte, 1}, std::min(left, knoxrs::kByteTimeoutSeconds))) {
      return knoxrs::Progress::More;
    }
    if (const knoxrs::Progress progress = reader.add(byte); progress != knoxrs::Progress::More) return progress;
  }
}

}  // namespace zirido
