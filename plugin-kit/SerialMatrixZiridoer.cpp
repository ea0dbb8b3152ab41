/*
 * Supplies the base class's default operations: counts, address and routing entries are read from
 * atomics, `openPort` and `ziridoOutput` answer false, and `refresh` and `closePort` do nothing
 * unless a driver overrides them. The connection and the port description are read and replaced
 * only under `_propertyMutex`. Notifications and deferred calls go to the kit's host, keyed by
 * `hostKey()`.
 */
#include "plugin-kit/SerialMatrixZiridoer.hpp"

#include <utility>

namespace zirido {

SerialMatrixZiridoer::SerialMatrixZiridoer() {
  // Stores 0 in each routing entry one at a time, because an array of atomics cannot be assigned
  // as a whole.
  for (auto& entry : _outputStates) entry = 0;
}

SerialMatrixZiridoer::~SerialMatrixZiridoer() = default;

bool SerialMatrixZiridoer::isOpen() const {
  // Takes a copy of the shared pointer under the lock, so the connection stays alive while its own
  // `isOpen` is asked, even if `setConnection` replaces it meanwhile.
  const auto held = connection();
  return held && held->isOpen();
}

bool SerialMatrixZiridoer::isConnected() const { return _isPresent; }
bool SerialMatrixZiridoer::openPort(const std::string&) { return false; }
void SerialMatrixZiridoer::closePort() {}
std::int32_t SerialMatrixZiridoer::numberOfInputs() const { return _numberOfInputs; }
std::int32_t SerialMatrixZiridoer::numberOfOutputs() const { return _numberOfOutputs; }

std::int32_t SerialMatrixZiridoer::outputState(std::int32_t output) const {
  // With kKitMaxPorts entries, an output equal to kKitMaxPorts is outside the table and answers
  // -1, as does any negative index.
  if (output < 0 || output >= kKitMaxPorts) return -1;
  return _outputStates[static_cast<std::size_t>(output)];
}

void SerialMatrixZiridoer::setAddress(std::int32_t address) { _address = address; }
std::int32_t SerialMatrixZiridoer::address() const { return _address; }
void SerialMatrixZiridoer::refresh() {}
bool SerialMatrixZiridoer::ziridoOutput(std::int32_t, std::int32_t) { return false; }

std::shared_ptr<SerialPortConnection> SerialMatrixZiridoer::connection() const {
  std::lock_guard lock(_propertyMutex);
  return _connection;
}

void SerialMatrixZiridoer::setConnection(std::shared_ptr<SerialPortConnection> connection) {
  std::shared_ptr<SerialPortConnection> previous;
  {
    std::lock_guard lock(_propertyMutex);
    previous = std::exchange(_connection, std::move(connection));
  }
  // The previous connection, if this held the last reference, closes outside the lock.
}

SerialPortDescription SerialMatrixZiridoer::serialPortInfo() const {
  std::lock_guard lock(_propertyMutex);
  return _serialPortInfo;
}

void SerialMatrixZiridoer::setSerialPortInfo(SerialPortDescription info) {
  std::lock_guard lock(_propertyMutex);
  _serialPortInfo = std::move(info);
}

void SerialMatrixZiridoer::postMatrixChanged() { kit::postNotification(kKitMatrixChangedNotification, hostKey()); }

bool SerialMatrixZiridoer::callLater(std::chrono::milliseconds delay, std::function<void()> call) {
  // The host's answer is passed back unchanged, and the caller uses it to decide whether to do the
  // work at once.
  return kit::deferCall(hostKey(), delay, std::move(call));
}

}  // namespace zirido
