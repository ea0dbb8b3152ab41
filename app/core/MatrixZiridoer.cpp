/*
 * Keeps the state every driver shares (open and connected flags, address, port counts and a
 * 1024-entry routing table) in atomics, and answers "not supported" for every router operation.
 * Subclasses fill that state through the protected setters, then call postMatrixChanged() so
 * listeners reread it.
 */
#include "app/core/MatrixZiridoer.hpp"

#include <algorithm>

namespace zirido {

// Every output starts fed by input 0, so outputState() reads 0 before any report.
MatrixZiridoer::MatrixZiridoer(NotificationCenter& center) : center_(center) { fillOutputStates(0); }

MatrixZiridoer::~MatrixZiridoer() = default;

bool MatrixZiridoer::isOpen() const { return _isOpen; }
bool MatrixZiridoer::isConnected() const { return _isConnected; }
bool MatrixZiridoer::openPort(const std::string&) { return false; }
void MatrixZiridoer::closePort() {}
std::int32_t MatrixZiridoer::numberOfInputs() const { return _numberOfInputs; }
std::int32_t MatrixZiridoer::numberOfOutputs() const { return _numberOfOutputs; }

std::int32_t MatrixZiridoer::outputState(std::int32_t output) const {
  // The check is against kMaxPorts, not numberOfOutputs(): outputState(5) with 4 outputs returns a
  // stored value, while outputState(1024) returns -1.
  if (output < 0 || output >= kMaxPorts) return -1;
  return _outputStates[static_cast<std::size_t>(output)];
}

void MatrixZiridoer::setAddress(std::int32_t address) { _address = address; }
std::int32_t MatrixZiridoer::address() const { return _address; }
void MatrixZiridoer::refresh() {}
bool MatrixZiridoer::ziridoOutput(std::int32_t, std::int32_t) { return false; }
bool MatrixZiridoer::openPortWithIPAddress(const std::string&) { return false; }
std::optional<std::string> MatrixZiridoer::inputLabelAtIndex(std::int32_t) const { return std::nullopt; }
std::optional<std::string> MatrixZiridoer::outputLabelAtIndex(std::int32_t) const { return std::nullopt; }

void MatrixZiridoer::postMatrixChanged() { center_.post(kMatrixChangedNotification, this); }

// For example, 2000 becomes 1024 and -3 becomes 0.
void MatrixZiridoer::setNumberOfInputs(std::int32_t n) { _numberOfInputs = std::clamp(n, 0, kMaxPorts); }
void MatrixZiridoer::setNumberOfOutputs(std::int32_t n) { _numberOfOutputs = std::clamp(n, 0, kMaxPorts); }

void MatrixZiridoer::setOutputState(std::int32_t output, std::int32_t input) {
  if (output < 0 || output >= kMaxPorts) return;
  _outputStates[static_cast<std::size_t>(output)] = input;
}

void MatrixZiridoer::fillOutputStates(std::int32_t input) {
  // Sets all 1024 entries, whatever the current output count.
  for (auto& entry : _outputStates) entry = input;
}

}  // namespace zirido
