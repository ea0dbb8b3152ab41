#pragma once
// Checks a driver makes before numbers reach the wire: an output, input or address that the
// protocol's bytes cannot carry is refused with one console line, never sent wrapped or cut
// (a wrapped number would switch another crosspoint, or address another router on the line).

#include <cstdint>

#include "plugin-kit/KitHost.hpp"

namespace zirido::kit {

// true when 0 <= output < outputs and 0 <= input < inputs; otherwise logs why the switch was
// refused and answers false.
inline bool crosspointWithin(std::int32_t output, std::int32_t input, std::int32_t outputs, std::int32_t inputs) {
  if (output >= 0 && output < outputs && input >= 0 && input < inputs) return true;
  log("Switch refused: output index %i, input index %i is beyond the %ix%i router", output, input, inputs, outputs);
  return false;
}

// true when lowest <= address <= highest; otherwise logs that nothing was sent.
inline bool addressWithin(std::int32_t address, std::int32_t lowest, std::int32_t highest) {
  if (address >= lowest && address <= highest) return true;
  log("Serial Address %i is outside %i..%i, which this router's commands can carry; nothing sent", address, lowest,
      highest);
  return false;
}

}  // namespace zirido::kit
