#pragma once
// Driver of the Sony router with 12 inputs and 2 outputs. The protocol can set a crosspoint
// but has no status query: a refresh reports input 0 on both outputs.

#include <cstdint>
#include <string>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido {

class CSonySerialMatrixZiridoer : public CSerialPortDriver {
 public:
  CSonySerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the 4-byte command and pauses 20 ms for the router.
  bool sendSerialCommand(const std::uint8_t* command);
  // true when `byteCount` bytes arrived within 1 second.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
};

}  // namespace zirido
