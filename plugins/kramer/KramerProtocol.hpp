#pragma once
// The Kramer 8x2 router's two-byte commands and their replies: bytes only, no I/O.
//
// Every command is the router's address (0 to 7) followed by one code byte. A switch codes
// output and input together: 0x81 + 2 x input for the first output, 0x82 + 2 x input for the
// second. The status query 0xA1 is answered with four bytes, "0" and the first output's code,
// "0" and the second output's code.

#include <array>
#include <cstdint>
#include <optional>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::kramer {

inline constexpr std::int32_t kInputs = 8;
inline constexpr std::int32_t kOutputs = 2;
inline constexpr std::size_t kCommandLength = 2;
inline constexpr std::size_t kAcknowledgeLength = 2;
inline constexpr std::size_t kStatusLength = 4;
inline constexpr std::uint8_t kStatusQuery = 0xA1;
inline constexpr std::uint8_t kStatusMarker = 0x30;  // "0"

inline constexpr SerialLineSettings kLine{
    .speed = 1200, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;

using Command = std::array<std::uint8_t, kCommandLength>;
using Acknowledge = std::array<std::uint8_t, kAcknowledgeLength>;
using Status = std::array<std::uint8_t, kStatusLength>;

// Only the low 3 bits of the address reach the wire: address 9 is sent as 1.
constexpr std::uint8_t addressByte(std::int32_t address) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(address) & 0x07u);
}

// The code of a crosspoint: output 0 is 0x81 + 2 x input, output 1 is 0x82 + 2 x input, cut to
// 8 bits; any other output is 0x00. The driver refuses numbers beyond the router's size before
// they come here, so that none is ever cut onto another crosspoint.
constexpr std::uint8_t crosspointCode(std::int32_t output, std::int32_t input) {
  const std::uint32_t twice = 2u * static_cast<std::uint32_t>(input);
  if (output == 0) return static_cast<std::uint8_t>(0x81u + twice);
  if (output == 1) return static_cast<std::uint8_t>(0x82u + twice);
  return 0x00;
}

constexpr Command switchCommand(std::int32_t address, std::int32_t output, std::int32_t input) {
  return {addressByte(address), crosspointCode(output, input)};
}

constexpr Command statusQuery(std::int32_t address) { return {addressByte(address), kStatusQuery}; }

// The router took the switch when the second byte's low 5 bits are 2.
constexpr bool isAcknowledge(const Acknowledge& reply) { return (reply[1] & 0x1F) == 0x02; }

// The routing a status reply reports: the input index of each output, -1 for an output on no
// input (a code that gives -1), or nothing when the markers are wrong or a code names an input
// beyond the eighth (8..15).
struct Routing {
  std::int32_t output0;
  std::int32_t output1;
  bool operator==(const Routing&) const = default;
};

constexpr std::optional<Routing> parseStatus(const Status& reply) {
  if (reply[0] != kStatusMarker || reply[2] != kStatusMarker) return std::nullopt;
  const Routing routing{(((reply[1] & 0x1F) + 1) >> 1) - 1, ((reply[3] >> 1) & 0x0F) - 1};
  const auto inRange = [](std::int32_t input) { return input >= -1 && input < kInputs; };
  if (!inRange(routing.output0) || !inRange(routing.output1)) return std::nullopt;
  return routing;
}

}  // namespace zirido::kramer
