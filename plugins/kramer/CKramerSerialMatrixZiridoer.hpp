#pragma once
// Driver of the Kramer router with 8 inputs and 2 outputs at address 0..7: two-byte switch
// commands and a status query that reports both outputs.

#include <cstdint>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido {

class CKramerSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  CKramerSerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the 2-byte command and pauses 20 ms for the router.
  bool sendSerialCommand(const std::uint8_t* command);
  // true when `byteCount` bytes arrived within 1 second.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
};

}  // namespace zirido
