#pragma once
// The Knox router's commands: "B", the output digit, the input digit and a carriage return to
// switch; the router address and 0xA1 to ask for the status, whose 4-byte reply carries the
// routing of the first two outputs only. Bytes only, no I/O.

#include <array>
#include <cstdint>
#include <optional>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::knox {

inline constexpr std::int32_t kInputs = 8;
inline constexpr std::int32_t kOutputs = 8;
// The status reply reports these outputs; the others are never read back.
inline constexpr std::int32_t kReportedOutputs = 2;
inline constexpr std::int32_t kStatusReplyLength = 4;
inline constexpr std::int32_t kSwitchReplyLength = 2;
inline constexpr std::uint8_t kStatusQuery = 0xA1;
inline constexpr std::uint8_t kStatusMarker = 0x30;  // "0"
inline constexpr std::uint8_t kAcknowledgeCode = 0x02;
// The address goes out as one byte.
inline constexpr std::int32_t kLowestAddress = 0;
inline constexpr std::int32_t kHighestAddress = 0xFF;

inline constexpr SerialLineSettings kLine{
    .speed = 19200, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;

using StatusQuery = std::array<std::uint8_t, 2>;
using SwitchCommand = std::array<std::uint8_t, 4>;
using StatusReply = std::array<std::uint8_t, kStatusReplyLength>;
using SwitchReply = std::array<std::uint8_t, kSwitchReplyLength>;

constexpr StatusQuery statusQuery(std::int32_t address) {
  return {static_cast<std::uint8_t>(static_cast<std::uint32_t>(address) & 0xFFu), kStatusQuery};
}

// Output and input go as the digits "1".."8" (index + 1), low 8 bits.
constexpr SwitchCommand switchCommand(std::int32_t output, std::int32_t input) {
  return {0x42, static_cast<std::uint8_t>(0x31u + static_cast<std::uint32_t>(output)),
          static_cast<std::uint8_t>(0x31u + static_cast<std::uint32_t>(input)), 0x0D};
}

// The inputs of outputs 0 and 1 as a status reply gives them (-1: none).
struct ReportedRouting {
  std::int32_t output0 = 0;
  std::int32_t output1 = 0;
  bool operator==(const ReportedRouting&) const = default;
};

// Nothing unless both marker bytes are "0".
constexpr std::optional<ReportedRouting> reportedRouting(const StatusReply& r) {
  if (r[0] != kStatusMarker || r[2] != kStatusMarker) return std::nullopt;
  return ReportedRouting{(((r[1] & 0x1F) + 1) >> 1) - 1, ((r[3] >> 1) & 0x0F) - 1};
}

// Whatever the first byte, 0x02 in the second byte's low five bits acknowledges a switch.
constexpr bool isAcknowledge(const SwitchReply& reply) { return (reply[1] & 0x1F) == kAcknowledgeCode; }

}  // namespace zirido::knox
