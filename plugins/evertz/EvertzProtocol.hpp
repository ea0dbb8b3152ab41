#pragma once
// The Evertz 32x32 router's ASCII lines: commands and reply parsing only, no I/O.
//
// A switch is ".SVABC<output>,<input>" and an interrogation ".IV<output>", each ended by a
// carriage return, with 1-based numbers of at least three digits. A switch is refused with a
// reply starting ".E"; an interrogation is answered with a line naming the output and its
// input, ".AV007,012".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::evertz {

inline constexpr std::int32_t kInputs = 32;
inline constexpr std::int32_t kOutputs = 32;
inline constexpr std::uint8_t kCarriageReturn = 0x0D;
inline constexpr std::int32_t kCommandBufferBytes = 1024;
inline constexpr std::int32_t kReplyLineLimit = 1024;  // a longer line is cut here
inline constexpr std::size_t kSwitchReplyLength = 3;

inline constexpr SerialLineSettings kLine{
    .speed = 38400, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
inline constexpr double kReplyTimeoutSeconds = 1.0;  // for a switch's 3 bytes, and per byte of a reply line

namespace detail {
template <typename... Args>
std::string formatCommand(const char* format, Args... args) {
  char buffer[kCommandBufferBytes];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  return length < 0 ? std::string()
                    : std::string(buffer, static_cast<std::size_t>(std::min(length, kCommandBufferBytes - 1)));
}
}  // namespace detail

// 0-based indices in, 1-based numbers on the wire.
inline std::string switchCommand(std::int32_t output, std::int32_t input) {
  return detail::formatCommand(".SVABC%03i,%03i\r", output + 1, input + 1);
}

inline std::string interrogation(std::int32_t output) { return detail::formatCommand(".IV%03i\r", output + 1); }

// The first three bytes of a switch's reply: a full stop and a capital E refuse it, anything
// else takes it.
constexpr bool isRefusal(std::span<const std::uint8_t, kSwitchReplyLength> reply) {
  return reply[0] == '.' && reply[1] == 'E';
}

// Reads one reply line byte by byte: the digits before the first comma are the destination
// (the output), those after it the source (the input); every other character is skipped.
class ReplyLineParser {
 public:
  void feed(std::uint8_t byte) {
    if (byte == ',') {
      afterComma_ = true;
    } else if (byte >= '0' && byte <= '9') {
      std::optional<std::int32_t>& number = afterComma_ ? source_ : destination_;
      // Saturates: a line of many digits names no output or input the router has, and never
      // overflows.
      const std::int32_t digit = byte - '0';
      number = number ? std::min(*number * 10 + digit, kSaturated) : digit;
    }
  }

  std::optional<std::int32_t> destination() const { return destination_; }
  std::optional<std::int32_t> source() const { return source_; }

  // The crosspoint the line reports as 0-based output and input, when both numbers lie within
  // the router; nothing otherwise (no number, 0, or beyond the router's size).
  struct Crosspoint {
    std::int32_t output;
    std::int32_t input;
    bool operator==(const Crosspoint&) const = default;
  };
  std::optional<Crosspoint> crosspoint(std::int32_t outputs, std::int32_t inputs) const {
    if (!destination_ || *destination_ < 1 || *destination_ > outputs) return std::nullopt;
    if (!source_ || *source_ < 1 || *source_ > inputs) return std::nullopt;
    return Crosspoint{*destination_ - 1, *source_ - 1};
  }

 private:
  static constexpr std::int32_t kSaturated = 100000;
  bool afterComma_ = false;
  std::optional<std::int32_t> destination_;
  std::optional<std::int32_t> source_;
};

}  // namespace zirido::evertz
