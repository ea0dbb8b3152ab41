#pragma once
// The Sony router's switch command and acknowledgement: bytes only, no I/O.

#include <array>
#include <cstdint>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::sony {

inline constexpr std::int32_t kInputs = 12;
inline constexpr std::int32_t kOutputs = 2;
inline constexpr std::size_t kCommandLength = 4;
inline constexpr std::uint8_t kAcknowledge = 0x84;

inline constexpr SerialLineSettings kLine{
    .speed = 38400, .parity = 'o', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;

using Command = std::array<std::uint8_t, kCommandLength>;

// Output index 1 is coded 0x80, every other index 0x81; the input goes 1-based in one byte.
// Indices are not range-checked: the router decides what it accepts.
constexpr Command switchCommand(std::int32_t output, std::int32_t input) {
  return {0x03, 0x01, static_cast<std::uint8_t>(output == 1 ? 0x80 : 0x81),
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(input) + 1u)};
}

constexpr bool isAcknowledge(std::uint8_t reply) { return reply == kAcknowledge; }

}  // namespace zirido::sony
