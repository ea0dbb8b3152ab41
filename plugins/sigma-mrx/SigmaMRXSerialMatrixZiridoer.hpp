#pragma once
// Driver of the Sigma MRX router with 32 inputs and 32 outputs: one status query that returns
// the whole routing in a 130-byte frame, and a switch command answered with "OK". It keeps its
// port as a SerialPortConnection (the variant base class).

#include <cstdint>
#include <string>

#include "plugin-kit/SerialMatrixZiridoer.hpp"

namespace zirido {

class SigmaMRXSerialMatrixZiridoer : public SerialMatrixZiridoer {
 public:
  SigmaMRXSerialMatrixZiridoer();
  ~SigmaMRXSerialMatrixZiridoer() override;

  bool openPort(const std::string& portName) override;
  void closePort() override;
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // After a failed exchange: a port that has gone away is closed, with one line, so that the
  // application opens it again once it is back.
  void closeIfGone(const SerialPortConnection& held);
};

}  // namespace zirido
