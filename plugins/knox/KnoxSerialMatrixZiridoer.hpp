#pragma once
// Driver of the Knox router with 8 inputs and 8 outputs. Its status query reports the first
// two outputs only; the others keep whatever the table held.

#include <cstdint>

#include "plugin-kit/CSerialPortDriver.hpp"

namespace zirido {

class KnoxSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  KnoxSerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the command (2 or 4 bytes) and pauses 20 ms for the router.
  bool sendSerialCommand(const std::uint8_t* command, std::size_t byteCount);
  // true when `byteCount` bytes arrived within 1 second.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
};

}  // namespace zirido
