// `router-sim serial sony`: a Sony router with 12 inputs and 2 outputs. It takes the 4-byte
// switch command 03 01 <output> <input> (output byte 81 = output 1, 80 = output 2; input
// byte 1..12) and acknowledges it with 84. Commands it does not know get no answer.

#include <array>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kFrameStart = 0x03;
constexpr std::size_t kFrameLength = 4;
constexpr std::uint8_t kAcknowledge = 0x84;
constexpr int kInputs = 12;

class SonyRouter : public SerialRouterModel {
 public:
  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    if (pending[0] != kFrameStart) {
      std::size_t junk = 1;
      while (junk < pending.size() && pending[junk] != kFrameStart) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    if (pending.size() < kFrameLength) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Frame, kFrameLength};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    if (frame[1] != 0x01) return {};
    int output = -1;
    if (frame[2] == 0x81) output = 0;
    if (frame[2] == 0x80) output = 1;
    const int input = frame[3];
    if (output < 0 || input < 1 || input > kInputs) return {};
    routing_[static_cast<std::size_t>(output)] = input;
    emitLine("routing " + std::to_string(routing_[0]) + " " + std::to_string(routing_[1]));
    return {kAcknowledge};
  }

 private:
  std::array<int, 2> routing_{1, 1};
};

}  // namespace

int runSerialSony(int argc, char** argv) {
  SerialSimOptions options;
  if (auto exitCode = parseSerialSimOptions(argc, argv, "serial sony", options)) return *exitCode;
  SonyRouter router;
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
