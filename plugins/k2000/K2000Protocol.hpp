#pragma once
// The K2000 command set: four-byte commands, each carrying the router's machine number, every
// byte after the first with its top bit set (numbers 1-based in the low seven bits). Bytes
// only, no I/O.

#include <array>
#include <cstdint>
#include <optional>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::k2000 {

inline constexpr std::int32_t kInputs = 8;
inline constexpr std::int32_t kOutputs = 8;
inline constexpr std::size_t kCommandLength = 4;
inline constexpr std::int32_t kStatusReplyLength = 4;
inline constexpr std::int32_t kSizeReplyLength = 4;
inline constexpr std::uint8_t kAcknowledge = 0x41;  // "A"
inline constexpr std::uint8_t kSizeReplyMarker = 0x7E;
// The router answers a switch with the command echoed, "A" in place of its first byte.
inline constexpr std::int32_t kSwitchReplyLength = 4;
// The machine byte holds the machine number in its five low bits (1..31: Serial Address
// 0..30); its bit 6 tells every machine on the line to obey, and its bit 5 is no part of the
// number. A larger address would reach the wire as another machine, or as all of them.
inline constexpr std::int32_t kLowestAddress = 0;
inline constexpr std::int32_t kHighestAddress = 30;

inline constexpr SerialLineSettings kLine{
    .speed = 9600, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;

using Command = std::array<std::uint8_t, kCommandLength>;
using Reply = std::array<std::uint8_t, 4>;

// A 0-based number as the wire carries it: 1-based with the top bit set, cut to 8 bits.
constexpr std::uint8_t topBitNumber(std::int32_t index) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(index) + 1u) | 0x80u);
}
constexpr std::uint8_t machineByte(std::int32_t address) { return topBitNumber(address); }

constexpr Command switchCommand(std::int32_t address, std::int32_t output, std::int32_t input) {
  return {0x01, topBitNumber(input), topBitNumber(output), machineByte(address)};
}
constexpr Command statusCommand(std::int32_t address, std::int32_t output) {
  return {0x05, 0x80, topBitNumber(output), machineByte(address)};
}
// The two 0x01 bytes of the size queries go without the top bit.
constexpr Command inputCountQuery(std::int32_t address) { return {0x3E, 0x01, 0x01, machineByte(address)}; }
constexpr Command outputCountQuery(std::int32_t address) { return {0x3E, 0x02, 0x01, machineByte(address)}; }

// The input a status reply names for the output asked about; -1 when it names none (0 in
// the low seven bits). The other three bytes are not looked at.
constexpr std::int32_t statusInput(const Reply& reply) { return (reply[2] & 0x7F) - 1; }

// A size reply's count (R1 for inputs, R2 for outputs); nothing without the 0x7E marker.
constexpr std::optional<std::int32_t> inputCount(const Reply& reply) {
  if (reply[0] != kSizeReplyMarker) return std::nullopt;
  return reply[1] & 0x7F;
}
constexpr std::optional<std::int32_t> outputCount(const Reply& reply) {
  if (reply[0] != kSizeReplyMarker) return std::nullopt;
  return reply[2] & 0x7F;
}

}  // namespace zirido::k2000
