// `router-sim serial knox`: a Knox router with 8 inputs and 8 outputs.
//   42 <output> <input> 0D   switch ("B", digits "1".."8", CR): answered 30 82, or 30 81 for
//                            a crosspoint it does not have
//   <address> A1             status, for the router's own address only: 30 <out1> 30 <out2>,
//                            the inputs of the first two outputs only, coded as the router
//                            does: <out1> = 80 | (2 x input - 1), <out2> = 80 | (2 x input)
//                            (1-based inputs)
// Anything else gets no answer.

#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kSwitch = 0x42;
constexpr std::uint8_t kStatusQuery = 0xA1;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::size_t kSwitchLength = 4;
constexpr std::size_t kStatusLength = 2;
constexpr int kInputs = 8;
constexpr int kOutputs = 8;

class KnoxRouter : public SerialRouterModel {
 public:
  explicit KnoxRouter(const SerialRouterSetup& setup)
      : address_(static_cast<std::uint8_t>(setup.address)), routing_(setup.routing) {}

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    // The status query starts with the address, which may be any byte (even "B").
    if (pending.size() >= kStatusLength && pending[1] == kStatusQuery) return {FrameScan::Kind::Frame, kStatusLength};
    if (pending[0] == kSwitch) {
      if (pending.size() < kSwitchLength) return {FrameScan::Kind::NeedMore, 0};
      if (pending[3] == kCarriageReturn) return {FrameScan::Kind::Frame, kSwitchLength};
      return {FrameScan::Kind::Garbage, 1};
    }
    if (pending.size() < kStatusLength) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Garbage, 1};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    if (frame.size() == kStatusLength) {
      if (frame[0] != address_) return {};
      return {0x30, static_cast<std::uint8_t>(0x80 | (2 * routing_[0] - 1)), 0x30,
              static_cast<std::uint8_t>(0x80 | (2 * routing_[1]))};
    }
    const int output = frame[1] - '0';
    const int input = frame[2] - '0';
    if (output < 1 || output > kOutputs || input < 1 || input > kInputs) return {0x30, 0x81};
    routing_[static_cast<std::size_t>(output - 1)] = input;
    emitRouting(routing_);
    return {0x30, 0x82};
  }

  // A flipped top bit alone would leave the codes this protocol reads intact: a router sending
  // wrong codes sends every byte inverted.
  Bytes withWrongCodes(Bytes reply) const override {
    for (auto& byte : reply) byte = static_cast<std::uint8_t>(~byte);
    return reply;
  }

 private:
  std::uint8_t address_;
  std::vector<int> routing_;  // 1-based inputs
};

}  // namespace

int runSerialKnox(int argc, char** argv) {
  SerialSimOptions options;
  SerialRouterSetup setup;
  if (auto exitCode = parseSerialRouterOptions(argc, argv, "serial knox", kOutputs, kInputs, 0xFF, options, setup)) {
    return *exitCode;
  }
  KnoxRouter router(setup);
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
