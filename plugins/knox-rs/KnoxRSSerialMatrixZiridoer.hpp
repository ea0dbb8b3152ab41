#pragma once
// Driver of the Knox RS 8x8 routing switcher through the ASCII commands of its RS232 port. Its
// status report names every output, so a refresh reads the whole routing; the router has no
// address on the line, so "Serial Address" is not used.

#include <cstdint>
#include <span>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugins/knox-rs/KnoxRSProtocol.hpp"

namespace zirido {

class KnoxRSSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  KnoxRSSerialMatrixZiridoer();

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

 private:
  // Flushes the input, writes the command and pauses 20 ms for the router.
  bool sendSerialCommand(std::span<const std::uint8_t> command);
  // Hands the answer to `reader` byte by byte until it has seen enough (its Progress), a byte
  // takes longer than 1 s, or the whole answer longer than 2 s (More then).
  template <class Reader>
  knoxrs::Progress getSerialData(Reader& reader);
};

}  // namespace zirido
