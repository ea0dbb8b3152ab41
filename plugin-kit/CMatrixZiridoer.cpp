#include "plugin-kit/CMatrixZiridoer.hpp"

#include "plugin-kit/KitHost.hpp"

namespace zirido {

CMatrixZiridoer::CMatrixZiridoer() {
  for (auto& entry : _outputStates) entry = 0;
}

CMatrixZiridoer::~CMatrixZiridoer() = default;

bool CMatrixZiridoer::isOpen() const { return _isOpen; }
bool CMatrixZiridoer::isConnected() const { return _isConnected; }
bool CMatrixZiridoer::openPort(const std::string&) { return false; }
void CMatrixZiridoer::closePort() {}
std::int32_t CMatrixZiridoer::numberOfInputs() const { return _numberOfInputs; }
std::int32_t CMatrixZiridoer::numberOfOutputs() const { return _numberOfOutputs; }

std::int32_t CMatrixZiridoer::outputState(std::int32_t output) const {
  if (output < 0 || output >= kKitMaxPorts) return -1;
  return _outputStates[static_cast<std::size_t>(output)];
}

void CMatrixZiridoer::setAddress(std::int32_t address) { _address = address; }
std::int32_t CMatrixZiridoer::address() const { return _address; }
void CMatrixZiridoer::refresh() {}
bool CMatrixZiridoer::ziridoOutput(std::int32_t, std::int32_t) { return false; }

void CMatrixZiridoer::postMatrixChanged() { kit::postNotification(kKitMatrixChangedNotification, this); }

bool CMatrixZiridoer::callLater(std::chrono::milliseconds delay, std::function<void()> call) {
  return kit::deferCall(this, delay, std::move(call));
}

}  // namespace zirido
