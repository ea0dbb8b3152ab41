#pragma once
// Driver of a router of the K2000 command set with 8 inputs and 8 outputs. Every command
// carries the machine number made from the Serial Address; a refresh asks each output in turn.

#include <cstdint>
#include <optional>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugins/k2000/K2000Protocol.hpp"

namespace zirido {

class CK2000SerialMatrixZiridoer : public CSerialPortDriver {
 public:
  CK2000SerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

  // The router's own counts; 0 on any failure. Opening does not ask: the size stays 8 x 8.
  std::int32_t getNumberOfInputs();
  std::int32_t getNumberOfOutputs();

 private:
  // Flushes the input, writes the 4-byte command and pauses 20 ms for the router.
  bool sendSerialCommand(const std::uint8_t* command);
  // true when `byteCount` bytes arrived within 1 second.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
  // Sends a size query and reads its reply; nothing when either fails.
  std::optional<k2000::Reply> querySize(const k2000::Command& query);
};

}  // namespace zirido
