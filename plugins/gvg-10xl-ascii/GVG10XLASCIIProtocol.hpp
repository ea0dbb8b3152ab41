#pragma once
// The GVG 10XL ASCII frames: STX, the router address as two upper-case hexadecimal digits,
// then ENQ for a status request or the input digit twice for a take. The router answers each
// frame with 3 bytes, the first naming the selected input as one hexadecimal digit. Bytes
// only, no I/O.

#include <array>
#include <cstdint>
#include <optional>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::gvg10xl {

inline constexpr std::int32_t kInputs = 12;
inline constexpr std::int32_t kOutputs = 1;
inline constexpr std::int32_t kReplyLength = 3;
// Two hexadecimal digits carry the address.
inline constexpr std::int32_t kLowestAddress = 0;
inline constexpr std::int32_t kHighestAddress = 0xFF;

inline constexpr std::uint8_t kStartOfText = 0x02;
inline constexpr std::uint8_t kEnquiry = 0x05;
inline constexpr char kHexTable[] = "0123456789ABCDEF";

inline constexpr SerialLineSettings kLine{
    .speed = 38400, .parity = 'o', .dataBits = 7, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;

// Up to 5 bytes and how many of them go out.
struct Command {
  std::array<std::uint8_t, 5> bytes{};
  std::int32_t byteCount = 0;
  bool operator==(const Command&) const = default;
};

constexpr std::uint8_t hexDigit(std::uint32_t value) { return static_cast<std::uint8_t>(kHexTable[value & 0x0F]); }

// `address` must be within kLowestAddress..kHighestAddress (the driver refuses others).
constexpr Command statusRequest(std::int32_t address) {
  const auto a = static_cast<std::uint32_t>(address);
  return {{kStartOfText, hexDigit(a >> 4), hexDigit(a), kEnquiry, 0}, 4};
}

// `input` must be below 16 (the driver refuses inputs the router does not have).
constexpr Command take(std::int32_t address, std::int32_t input) {
  const auto a = static_cast<std::uint32_t>(address);
  const std::uint8_t digit = hexDigit(static_cast<std::uint32_t>(input));
  return {{kStartOfText, hexDigit(a >> 4), hexDigit(a), digit, digit}, 5};
}

// The input a reply's first byte names: "0".."9" and "A".."F" give 0..15. Any other byte is
// garbled and names no input (read as a digit it would give a number the router never sent).
constexpr std::optional<std::int32_t> replyInput(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - 0x30;
  if (byte >= 'A' && byte <= 'F') return byte - 0x37;
  return std::nullopt;
}

}  // namespace zirido::gvg10xl
