#include "plugins/sigma-mrx/SigmaMRXSerialMatrixZiridoer.hpp"

#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "plugin-kit/KitHost.hpp"
#include "plugins/sigma-mrx/SigmaMRXProtocol.hpp"

namespace zirido {
namespace {

constexpr std::chrono::milliseconds kRefreshAfterSwitch{10};

// The received bytes as the platform shows a block of data: "<0d0a4f4b 0d>".
std::string hexForm(std::span<const std::uint8_t> bytes) {
  std::string text = "<";
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text + ">";
}

std::string hexByte(std::uint8_t byte) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", byte);
  return digits;
}

// XON/XOFF as the router's line wants it, but the characters 0x11 and 0x13 that arrive are
// kept as data: in a status frame they are the routing of inputs 11 and 13, which the terminal
// would otherwise take for flow control and drop from the frame. This side still sends XOFF and
// XON when its input fills.
void keepReceivedFlowCharactersAsData(int fd) {
  struct termios settings {};
  if (::tcgetattr(fd, &settings) != 0 || !(settings.c_iflag & IXON)) return;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
  ::tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

SigmaMRXSerialMatrixZiridoer::SigmaMRXSerialMatrixZiridoer() {
  _numberOfInputs = sigmamrx::kInputs;
  _numberOfOutputs = sigmamrx::kOutputs;
}

SigmaMRXSerialMatrixZiridoer::~SigmaMRXSerialMatrixZiridoer() {
  if (isOpen()) closePort();
}

bool SigmaMRXSerialMatrixZiridoer::openPort(const std::string& portName) {
  if (connection()) return false;
  const auto ports = SerialPortConnection::availableSerialPorts();
  const SerialPortDescription* description = nullptr;
  if (ports) {
    const auto found = std::find_if(ports->begin(), ports->end(), [&](const SerialPortDescription& port) {
      const auto name = port.find(kSerialPortDeviceNameKey);
      return name != port.end() && name->second == portName;
    });
    if (found != ports->end()) description = &*found;
  }
  const auto held = description ? SerialPortConnection::initWithDictionary(*description) : nullptr;
  if (!held) {
    kit::log("Could not find serial port with name: '%@'", portName);
    return false;
  }
  SerialPortConnectionError error;
  if (!held->open(&error)) {
    kit::log("Could not open the serial port with name: '%@' (Error: %@)", portName, error.localizedDescription);
    return false;
  }
  const auto& line = sigmamrx::kLine;
  if (!held->configureWithBaudRate(line.speed, line.parity, line.dataBits, line.stopBits, line.flowControl)) {
    kit::log("Could not configure the serial port with name: '%@'", portName);
    held->close();
    return false;
  }
  keepReceivedFlowCharactersAsData(held->openPortNumber());
  // No status query here: the application refreshes after opening.
  setConnection(held);
  return true;
}

void SigmaMRXSerialMatrixZiridoer::closePort() {
  if (const auto held = connection(); held && held->isOpen()) held->close();
  setConnection(nullptr);
}

void SigmaMRXSerialMatrixZiridoer::refresh() {
  if (!isOpen()) return;
  const auto held = connection();
  held->flushAll();
  held->writeString(sigmamrx::kStatusQuery, StringEncoding::ASCII);
  const auto data = held->readDataWithSize(static_cast<std::int32_t>(sigmamrx::kStatusFrameLength));

  bool answered = false;
  const auto frame = sigmamrx::parseStatusFrame(data ? std::span<const std::uint8_t>(*data)
                                                     : std::span<const std::uint8_t>());
  switch (frame.verdict) {
    case sigmamrx::StatusFrame::Verdict::WrongLength:
      kit::log("Response Data Length = %li", static_cast<long>(data ? data->size() : 0));
      break;
    case sigmamrx::StatusFrame::Verdict::WrongFraming:
      break;
    case sigmamrx::StatusFrame::Verdict::BadInput:
      kit::log("Status frame refused: output %i reports 0x%@, which names no input of the router",
               frame.badOutput + 1, hexByte(frame.badByte));
      break;
    case sigmamrx::StatusFrame::Verdict::Routing:
      for (std::int32_t output = 0; output < sigmamrx::kOutputs; ++output) {
        _outputStates[static_cast<std::size_t>(output)] = frame.inputs[static_cast<std::size_t>(output)];
      }
      answered = true;
      break;
  }
  setIsPresent(answered);
  if (!answered) closeIfGone(*held);
  postMatrixChanged();
}

bool SigmaMRXSerialMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen()) return false;
  if (!sigmamrx::isWithinRouter(output, input)) {
    // A number beyond the router would reach it as another crosspoint or as nonsense.
    kit::log("Switch refused: output index %i, input index %i is outside the router's %i outputs and %i inputs",
             output, input, sigmamrx::kOutputs, sigmamrx::kInputs);
    return false;
  }
  const auto held = connection();
  held->flushAll();
  held->writeString(sigmamrx::switchCommand(output, input), StringEncoding::ASCII);
  const auto reply = held->readDataWithSize(sigmamrx::kSwitchReplyLength);
  if (reply && sigmamrx::isSwitchAccepted(*reply)) {
    setIsPresent(true);
    held->flushAll();
    // The routing is read back shortly after this call has returned.
    if (!callLater(kRefreshAfterSwitch, [this] { refresh(); })) refresh();
    return true;
  }
  setIsPresent(false);
  kit::log("Command Failed (Response from matrix switcher was: %@)", reply ? hexForm(*reply) : "(null)");
  closeIfGone(*held);
  postMatrixChanged();
  return false;
}

void SigmaMRXSerialMatrixZiridoer::closeIfGone(const SerialPortConnection& held) {
  if (!held.hasHungUp()) return;
  kit::log("The serial port has gone away; closing it");
  closePort();
}

}  // namespace zirido
