// `router-sim serial sigma-mrx`: a Sigma MRX router with 32 inputs and 32 outputs, on a line of
// 38400 baud, 8N1, XON/XOFF. Commands are ASCII and end with a carriage return:
//   SC          the status query, answered with the 130-byte status frame: 0x1F, 96 bytes this
//               router does not describe (here "MRX" and '0' filler), one byte per output
//               (output 1 first) holding its 1-based input as two BCD digits, 0x0D
//   I<i>O<o>    switch output o (1..32) to input i (1..32), decimal without leading zeros;
//               answered "\r\nOK\r" (the third and fourth bytes "OK")
// Anything else ending in a carriage return gets no answer. The routing starts with output n
// on input n.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr int kSize = 32;
constexpr std::size_t kFrameLength = 130;
constexpr std::size_t kFirstRoutingByte = 97;
constexpr std::size_t kLongestCommand = 16;  // "I32O32\r" with room to spare

// A 1..32 decimal number written without leading zeros, or 0.
int plainNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return 0;
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= kSize ? value : 0;
}

class SigmaMRXRouter : public SerialRouterModel {
 public:
  SigmaMRXRouter() {
    for (int o = 0; o < kSize; ++o) routing_[static_cast<std::size_t>(o)] = o + 1;
  }

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    const auto start = [](std::uint8_t b) { return b == 'S' || b == 'I'; };
    if (!start(pending[0])) {
      std::size_t junk = 1;
      while (junk < pending.size() && !start(pending[junk])) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    const std::size_t limit = std::min(pending.size(), kLongestCommand);
    for (std::size_t i = 0; i < limit; ++i) {
      if (pending[i] == '\r') return {FrameScan::Kind::Frame, i + 1};
    }
    if (pending.size() >= kLongestCommand) return {FrameScan::Kind::Garbage, 1};
    return {FrameScan::Kind::NeedMore, 0};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    const std::string_view command(reinterpret_cast<const char*>(frame.data()), frame.size() - 1);
    if (command == "SC") return statusFrame();
    const auto o = command.find('O');
    if (command.size() < 4 || command[0] != 'I' || o == std::string_view::npos) return {};
    const int input = plainNumber(command.substr(1, o - 1));
    const int output = plainNumber(command.substr(o + 1));
    if (input == 0 || output == 0) return {};
    routing_[static_cast<std::size_t>(output - 1)] = input;
    std::string line = "routing";
    for (const int in : routing_) line += " " + std::to_string(in);
    emitLine(line);
    return {'\r', '\n', 'O', 'K', '\r'};
  }

 private:
  Bytes statusFrame() const {
    Bytes frame(kFrameLength, '0');
    frame[0] = 0x1F;
    std::memcpy(frame.data() + 1, "MRX", 3);
    for (int o = 0; o < kSize; ++o) {
      const int input = routing_[static_cast<std::size_t>(o)];
      frame[kFirstRoutingByte + static_cast<std::size_t>(o)] = static_cast<std::uint8_t>((input / 10) << 4 | input % 10);
    }
    frame[kFrameLength - 1] = 0x0D;
    return frame;
  }

  std::array<int, kSize> routing_{};
};

}  // namespace

int runSerialSigmaMRX(int argc, char** argv) {
  SerialSimOptions options;
  if (auto exitCode = parseSerialSimOptions(argc, argv, "serial sigma-mrx", options)) return *exitCode;
  SigmaMRXRouter router;
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
