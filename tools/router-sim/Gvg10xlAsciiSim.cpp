// `router-sim serial gvg-10xl-ascii`: a GVG 10XL router, 12 inputs onto 1 output, speaking its
// ASCII protocol. Frames begin with STX (02) and the router address as two upper-case
// hexadecimal digits; then ENQ (05) asks for the status, or the input as one hexadecimal digit
// twice takes it. The router answers every frame for its own address with 3 bytes: the input
// now selected as one hexadecimal digit, then CR LF. A take of an input it does not have
// leaves the selection as it was (and says so); frames for other addresses, or whose two
// input digits differ or are not hexadecimal, get no answer.

#include <array>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kStartOfText = 0x02;
constexpr std::uint8_t kEnquiry = 0x05;
constexpr std::size_t kStatusLength = 4;
constexpr std::size_t kTakeLength = 5;
constexpr int kInputs = 12;
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(std::uint8_t digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

class Gvg10xlAsciiRouter : public SerialRouterModel {
 public:
  explicit Gvg10xlAsciiRouter(const SerialRouterSetup& setup)
      : address_(static_cast<int>(setup.address)), selected_(setup.routing.at(0)) {}

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    if (pending[0] != kStartOfText) {
      std::size_t junk = 1;
      while (junk < pending.size() && pending[junk] != kStartOfText) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    if (pending.size() < kStatusLength) return {FrameScan::Kind::NeedMore, 0};
    if (pending[3] == kEnquiry) return {FrameScan::Kind::Frame, kStatusLength};
    if (pending.size() < kTakeLength) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Frame, kTakeLength};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    const int high = hexValue(frame[1]);
    const int low = hexValue(frame[2]);
    if (high < 0 || low < 0 || high * 16 + low != address_) return {};
    if (frame.size() == kTakeLength) {
      const int input = hexValue(frame[3]);
      if (input < 0 || frame[3] != frame[4]) return {};
      if (input < kInputs) {
        selected_ = input + 1;
        emitRouting(std::array<int, 1>{selected_});
      }
    }
    return {static_cast<std::uint8_t>(kHexDigits[selected_ - 1]), '\r', '\n'};
  }

 private:
  int address_;
  int selected_;  // 1-based
};

}  // namespace

int runSerialGvg10xlAscii(int argc, char** argv) {
  SerialSimOptions options;
  SerialRouterSetup setup;
  if (auto exitCode = parseSerialRouterOptions(argc, argv, "serial gvg-10xl-ascii", 1, kInputs, 0xFF, options, setup)) {
    return *exitCode;
  }
  Gvg10xlAsciiRouter router(setup);
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
