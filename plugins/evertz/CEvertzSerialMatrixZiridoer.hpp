#pragma once
// Driver of the Evertz router with 32 inputs and 32 outputs: one ASCII set command per switch
// and one interrogation per output to read the routing back.

#include <cstdint>
#include <string>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido {

class CEvertzSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  CEvertzSerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the command's characters and pauses 20 ms for the router.
  bool sendSerialCommand(const char* command, std::int32_t byteCount);
  // true when `byteCount` bytes arrived within 1 second.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
  // Reads one reply line, each byte within its own time-out, and stores the crosspoint it
  // names; false when a byte did not arrive.
  bool readInterrogationReply();
};

}  // namespace zirido
