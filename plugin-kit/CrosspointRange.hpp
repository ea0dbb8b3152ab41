#pragma once
// Refusing a switch beyond the router's size before it reaches the wire, where a protocol's
// narrow number fields would wrap or cut it onto another crosspoint.

#include <cstdint>

#include "plugin-kit/KitHost.hpp"

namespace zirido {

// true when 0 <= output < outputs and 0 <= input < inputs; otherwise logs one line and answers
// false. Numbers are 0-based, as the driver's caller gives them.
inline bool crosspointWithinRouter(std::int32_t output, std::int32_t input, std::int32_t outputs, std::int32_t inputs) {
  if (output >= 0 && output < outputs && input >= 0 && input < inputs) return true;
  kit::log("Switch of output %i to input %i refused: the router has %i outputs and %i inputs", output, input, outputs,
           inputs);
  return false;
}

}  // namespace zirido
