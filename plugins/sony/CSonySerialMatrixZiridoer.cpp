#include "plugins/sony/CSonySerialMatrixZiridoer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/SerialPort.hpp"
#include "plugins/sony/SonyProtocol.hpp"

namespace zirido {
namespace {

constexpr auto kCommandPause = std::chrono::milliseconds(20);
constexpr double kReplyTimeoutSeconds = 1.0;

// Port names are ASCII; anything else (or an embedded NUL) can name no port.
bool isPlainAscii(const std::string& name) {
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '\0' || static_cast<unsigned char>(c) > 0x7f; });
}

}  // namespace

CSonySerialMatrixZiridoer::CSonySerialMatrixZiridoer() {
  _numberOfInputs = sony::kInputs;
  _numberOfOutputs = sony::kOutputs;
}

CSonySerialMatrixZiridoer::~CSonySerialMatrixZiridoer() {
  if (isOpen()) closePort();
}

bool CSonySerialMatrixZiridoer::openPort(const std::string& portName) {
  if (_portReference > 0) return false;
  const int fd = isPlainAscii(portName) ? OpenPortByName(portName.c_str()) : -1;
  if (fd < 1) {
    kit::log("Could not open specified port.");
    _isOpen = false;
    return false;
  }
  _portReference = fd;
  ConfigurePort(fd, sony::kSpeed, sony::kParity, sony::kDataBits, sony::kStopBits, sony::kFlowControl);
  _isOpen = true;
  refresh();
  return _isOpen;
}

void CSonySerialMatrixZiridoer::closePort() {
  if (_portReference == 0) return;
  if (_portReference > 0) ::close(_portReference);
  _portReference = 0;
  _isOpen = false;
}

void CSonySerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  // No status query exists: the table says input 0 for both outputs.
  _outputStates[0] = 0;
  _outputStates[1] = 0;
  _isConnected = true;
  postMatrixChanged();
}

bool CSonySerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  const sony::Command command = sony::switchCommand(output, input);
  std::uint8_t reply = 0;
  if (sendSerialCommand(command.data()) && getSerialData(&reply, 1) && sony::isAcknowledge(reply)) {
    _isConnected = true;
    refresh();
    return true;
  }
  _isConnected = false;
  kit::log("Control Command Failed!");
  postMatrixChanged();
  return false;
}

bool CSonySerialMatrixZiridoer::sendSerialCommand(const std::uint8_t* command) {
  if (_portReference < 1) return false;
  // A late or stray byte from an earlier exchange must never pass for this command's answer.
  FlushInPort(_portReference);
  if (::write(_portReference, command, sony::kCommandLength) < 1) return false;
  std::this_thread::sleep_for(kCommandPause);
  return true;
}

bool CSonySerialMatrixZiridoer::getSerialData(std::uint8_t* buffer, std::int32_t byteCount) {
  return ReadBytes(_portReference, byteCount, buffer, kReplyTimeoutSeconds);
}

}  // namespace zirido
