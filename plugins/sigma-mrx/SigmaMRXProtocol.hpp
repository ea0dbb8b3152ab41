#pragma once
// The Sigma MRX router's status query, status frame and switch command: bytes only, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "plugin-kit/Bcd.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido::sigmamrx {

inline constexpr std::int32_t kInputs = 32;
inline constexpr std::int32_t kOutputs = 32;

// 38400 baud, no parity, 8 data bits, 1 stop bit, XON/XOFF.
inline constexpr SerialLineSettings kLine{
    .speed = 38400, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'x'};

inline constexpr const char* kStatusQuery = "SC\r";
inline constexpr std::size_t kStatusFrameLength = 130;
inline constexpr std::uint8_t kStatusFrameStart = 0x1F;
inline constexpr std::uint8_t kStatusFrameEnd = 0x0D;
// Bytes 97..128 hold the outputs' inputs, output 1 first; bytes 1..96 are not read.
inline constexpr std::size_t kFirstRoutingByte = 97;
inline constexpr std::int32_t kSwitchReplyLength = 5;

// "I<input>O<output>\r", both 1-based decimal without leading zeros. The indices are 0-based
// and must lie within the router (the driver refuses others before they reach the wire).
inline std::string switchCommand(std::int32_t output, std::int32_t input) {
  // Appended piece by piece: GCC 12 at -O3 misreads `"I" + std::string` as an overlapping copy.
  std::string command = "I";
  command += std::to_string(input + 1);
  command += 'O';
  command += std::to_string(output + 1);
  command += '\r';
  return command;
}

inline constexpr bool isWithinRouter(std::int32_t output, std::int32_t input) {
  return output >= 0 && output < kOutputs && input >= 0 && input < kInputs;
}

// The router took the command: at least 5 bytes with "O" and "K" as the third and fourth.
inline bool isSwitchAccepted(std::span<const std::uint8_t> reply) {
  return reply.size() >= static_cast<std::size_t>(kSwitchReplyLength) && reply[2] == 'O' && reply[3] == 'K';
}

struct StatusFrame {
  enum class Verdict {
    Routing,       // `inputs` holds the routing
    WrongLength,   // not exactly 130 bytes
    WrongFraming,  // byte 0 is not 0x1F or byte 129 not 0x0D
    BadInput,      // an output's byte is not two BCD digits naming an input of the router (or 00)
  };
  Verdict verdict = Verdict::WrongLength;
  // 0-based input per output; -1 where the router reports 00 (no input).
  std::array<std::int32_t, kOutputs> inputs{};
  // For BadInput: the 0-based output and its byte.
  std::int32_t badOutput = -1;
  std::uint8_t badByte = 0;
};

// Reads a status frame. A byte whose digits are not both decimal, or that names an input
// beyond the router, makes the whole frame unusable: the table is never filled with numbers
// the router cannot mean.
inline StatusFrame parseStatusFrame(std::span<const std::uint8_t> frame) {
  StatusFrame result;
  if (frame.size() != kStatusFrameLength) return result;
  if (frame[0] != kStatusFrameStart || frame[kStatusFrameLength - 1] != kStatusFrameEnd) {
    result.verdict = StatusFrame::Verdict::WrongFraming;
    return result;
  }
  for (std::int32_t output = 0; output < kOutputs; ++output) {
    const std::uint8_t byte = frame[kFirstRoutingByte + static_cast<std::size_t>(output)];
    const std::int32_t oneBased = bcd2i(byte);
    if (!isBcd(byte) || oneBased > kInputs) {
      result.verdict = StatusFrame::Verdict::BadInput;
      result.badOutput = output;
      result.badByte = byte;
      return result;
    }
    result.inputs[static_cast<std::size_t>(output)] = oneBased - 1;
  }
  result.verdict = StatusFrame::Verdict::Routing;
  return result;
}

}  // namespace zirido::sigmamrx
