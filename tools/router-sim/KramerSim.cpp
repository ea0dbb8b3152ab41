// `router-sim serial kramer`: a Kramer router with 8 inputs and 2 outputs at one address (0 to
// 7, `--address N`, default 0). Every command is two bytes, the address and a code:
//   81 + 2 x input   switch output 1 to the input (0-based), acknowledged with 30 42
//   82 + 2 x input   switch output 2 to the input, acknowledged with 30 42
//   a1               status: 30 <output 1's code> 30 <output 2's code>
// Commands for another address and codes it does not know get no answer. "--no-input N" puts
// output N (1 or 2) on no input until it is switched: its status code is then 80, which reads
// as input -1. Switched by itself ("self-switch"), output 1 moves to the next input.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::size_t kFrameLength = 2;
constexpr std::uint8_t kHighestAddress = 0x07;
constexpr std::uint8_t kStatusQuery = 0xA1;
constexpr std::uint8_t kMarker = 0x30;
constexpr std::uint8_t kAcknowledge = 0x42;
constexpr std::uint8_t kFirstCode = 0x81;
constexpr std::uint8_t kNoInputCode = 0x80;
constexpr int kInputs = 8;

class KramerRouter : public SerialRouterModel {
 public:
  KramerRouter(std::uint8_t address, int outputOnNoInput) : address_(address) {
    if (outputOnNoInput > 0) routing_[static_cast<std::size_t>(outputOnNoInput - 1)] = kNoInput;
  }

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    if (pending[0] > kHighestAddress) {
      std::size_t junk = 1;
      while (junk < pending.size() && pending[junk] > kHighestAddress) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    if (pending.size() < kFrameLength) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Frame, kFrameLength};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    if (frame[0] != address_) return {};
    const std::uint8_t code = frame[1];
    if (code == kStatusQuery) {
      return {kMarker, codeOf(0, routing_[0]), kMarker, codeOf(1, routing_[1])};
    }
    const int offset = code - kFirstCode;
    if (offset < 0 || offset >= 2 * kInputs) return {};
    routing_[static_cast<std::size_t>(offset % 2)] = offset / 2;
    emitRouting();
    return {kMarker, kAcknowledge};
  }

  bool switchByItself() override {
    routing_[0] = (routing_[0] + 1) % kInputs;  // from no input, too, to input 1
    emitRouting();
    return true;
  }

  // Every code one off: markers and acknowledgements that are not, inputs shifted.
  Bytes withWrongCodes(Bytes reply) const override {
    for (auto& byte : reply) byte ^= 0x01;
    return reply;
  }

 private:
  static constexpr int kNoInput = -1;
  void emitRouting() const {
    emitLine("routing " + std::to_string(routing_[0] + 1) + " " + std::to_string(routing_[1] + 1));
  }
  static std::uint8_t codeOf(int output, int input) {
    if (input == kNoInput) return kNoInputCode;
    return static_cast<std::uint8_t>(kFirstCode + output + 2 * input);
  }

  std::uint8_t address_;
  std::array<int, 2> routing_{0, 0};  // 0-based inputs
};

}  // namespace

int runSerialKramer(int argc, char** argv) {
  // `--address N` is this router's own; the rest are the options every serial simulator takes.
  long address = 0;
  long outputOnNoInput = 0;
  std::vector<char*> shared;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-input") == 0) {
      const auto output = parseNumber(i + 1 < argc ? argv[++i] : "", 1, 2);
      if (!output) {
        std::fprintf(stderr, "router-sim: --no-input needs output 1 or 2\n");
        return 2;
      }
      outputOnNoInput = *output;
      continue;
    }
    if (std::strcmp(argv[i], "--address") != 0) {
      shared.push_back(argv[i]);
      continue;
    }
    char* stop = nullptr;
    address = i + 1 < argc ? std::strtol(argv[++i], &stop, 10) : -1;
    if (!stop || *stop != '\0' || address < 0 || address > kHighestAddress) {
      std::fprintf(stderr, "router-sim: --address needs a number from 0 to 7\n");
      return 2;
    }
  }
  SerialSimOptions options;
  if (auto exitCode = parseSerialSimOptions(static_cast<int>(shared.size()), shared.data(), "serial kramer", options)) {
    return *exitCode;
  }
  KramerRouter router(static_cast<std::uint8_t>(address), static_cast<int>(outputOnNoInput));
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
