#pragma once
// Driver of the GVG 10XL router through its ASCII protocol, as a switcher of 12 inputs onto 1
// output. Every frame is answered with the input now selected, so a take is checked against
// it and a refresh reads it back.

#include <cstdint>
#include <optional>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugins/gvg-10xl-ascii/GVG10XLASCIIProtocol.hpp"

namespace zirido {

class GVG10XLASCIISerialMatrixZiridoer : public CSerialPortDriver {
 public:
  GVG10XLASCIISerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the command's bytes and pauses 20 ms for the router.
  bool sendSerialCommand(const gvg10xl::Command& command);
  // true when `byteCount` bytes arrived within 1 second; they go into the record's bytes.
  bool getSerialData(gvg10xl::Command& reply, std::int32_t byteCount);
  // Sends `command` and reads the 3-byte reply; the input its first byte names, when it came
  // and names one.
  bool exchange(const gvg10xl::Command& command, std::optional<std::int32_t>& replyInput);
};

}  // namespace zirido
