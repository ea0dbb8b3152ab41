#pragma once
// The skeleton that the serial drivers built on a file descriptor restate with their own line
// settings: the port kept in `_portReference`, opening by TTY name (with the first refresh),
// closing, closing again when the driver goes, and the report of a failed exchange. A driver
// derives from it with its size and line settings and writes `refresh` and
// `ziridoOutput:toInput:`, and overrides `afterOpening` when its first exchange is not a refresh.

#include <cstdint>
#include <string>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/PortGone.hpp"
#include "plugin-kit/SerialExchange.hpp"
#include "plugin-kit/WireRange.hpp"

namespace zirido {

class CSerialPortDriver : public CMatrixZiridoer {
 public:
  ~CSerialPortDriver() override {
    if (isOpen()) closePort();
  }

  // Opens and configures the port, then makes the first exchange through `afterOpening`.
  bool openPort(const std::string& portName) override {
    if (_portReference.isOpen()) return false;
    if (!_portReference.open(portName, line_)) {
      kit::log("Could not open specified port.");
      _isOpen = false;
      return false;
    }
    _isOpen = true;
    afterOpening();
    return _isOpen;
  }

  // `_isConnected` keeps its value.
  void closePort() override {
    if (!_portReference.isOpen()) return;
    _portReference.close();
    _isOpen = false;
  }

 protected:
  CSerialPortDriver(std::int32_t inputs, std::int32_t outputs, const SerialLineSettings& line) : line_(line) {
    _numberOfInputs = inputs;
    _numberOfOutputs = outputs;
  }

  // The first exchange on a freshly opened port (the port may be closed again by it): a
  // refresh, unless the protocol needs something else first.
  virtual void afterOpening() { refresh(); }

  // After a failed exchange: the protocol's failure line, and a port that has gone away closed
  // so that the application opens it again once it is back.
  void reportFailure() {
    kit::log("Control Command Failed!");
    closeIfGone();
  }

  // A port that has gone away is closed, so that the application opens it again once it is back.
  void closeIfGone() {
    if (kit::portHasGoneAway(_portReference)) closePort();
  }

  // A switch that the router did not acknowledge: disconnected, the failure reported, "Matrix
  // Changed" posted; answers false for the switch to return.
  bool failSwitch() {
    _isConnected = false;
    reportFailure();
    postMatrixChanged();
    return false;
  }

  // Whether the Serial Address fits lowest..highest, the numbers the protocol's bytes carry.
  // When it does not: one console line, nothing sent, disconnected and "Matrix Changed" posted.
  bool addressSendable(std::int32_t lowest, std::int32_t highest) {
    if (kit::addressWithin(_address, lowest, highest)) return true;
    _isConnected = false;
    postMatrixChanged();
    return false;
  }

  SerialPortReference _portReference;

 private:
  SerialLineSettings line_;
};

}  // namespace zirido
