// `router-sim serial k2000`: a router of the K2000 command set with 8 inputs and 8 outputs.
// Every command is 4 bytes: a command byte, two numbers and the machine byte, each of those
// with the top bit set. The machine byte carries the machine number (Serial Address + 1,
// 1..31) in its five low bits; the router obeys a command with its own number there, or with
// bit 6 ("override": every machine on the line) set, and answers with its own machine byte:
//   01 <input> <output> <machine>  switch: "A" and the three bytes echoed ("N" instead of "A"
//                                  for a crosspoint it does not have)
//   05 80 <output> <machine>       status: 05 <output> <input> <machine>
//   3E 01 01 <machine>             inputs:  7E <inputs> 80 <machine>
//   3E 02 01 <machine>             outputs: 7E 80 <outputs> <machine>
//                                  (counts with the top bit set; each answer carries only the
//                                  count asked for, so reading the other byte, or asking the
//                                  other question, reads 0)
// Anything else gets no answer. "--reported-size IxO" makes the two size answers report I inputs
// and O outputs (8x8 without it) while the router keeps its 8x8 crosspoints, so that a driver
// that mixes up the two counts is seen.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::size_t kFrameLength = 4;
constexpr int kInputs = 8;
constexpr int kOutputs = 8;
constexpr std::uint8_t kSwitch = 0x01;
constexpr std::uint8_t kStatus = 0x05;
constexpr std::uint8_t kSize = 0x3E;

bool startsCommand(std::uint8_t byte) { return byte == kSwitch || byte == kStatus || byte == kSize; }

class K2000Router : public SerialRouterModel {
 public:
  K2000Router(const SerialRouterSetup& setup, int reportedInputs, int reportedOutputs)
      : machine_(static_cast<std::uint8_t>((setup.address + 1) | 0x80)),
        routing_(setup.routing),
        reportedInputs_(reportedInputs),
        reportedOutputs_(reportedOutputs) {}

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    if (!startsCommand(pending[0])) {
      std::size_t junk = 1;
      while (junk < pending.size() && !startsCommand(pending[junk])) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    if (pending.size() < kFrameLength) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Frame, kFrameLength};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    // Bit 5 is no part of the number; bit 6 makes every machine obey.
    if (!(frame[3] & 0x80) || ((frame[3] & 0x1F) != (machine_ & 0x1F) && !(frame[3] & 0x40))) return {};
    switch (frame[0]) {
      case kSwitch: {
        const int input = number(frame[1], kInputs);
        const int output = number(frame[2], kOutputs);
        if (input < 1 || output < 1) return {'N', frame[1], frame[2], machine_};
        routing_[static_cast<std::size_t>(output - 1)] = input;
        emitRouting(routing_);
        return {'A', frame[1], frame[2], machine_};
      }
      case kStatus: {
        const int output = number(frame[2], kOutputs);
        if (frame[1] != 0x80 || output < 1) return {};
        return {kStatus, frame[2], topBit(routing_[static_cast<std::size_t>(output - 1)]), machine_};
      }
      case kSize:
        if (frame[2] != 0x01) return {};
        if (frame[1] == 0x01) return {0x7E, topBit(reportedInputs_), 0x80, machine_};
        if (frame[1] == 0x02) return {0x7E, 0x80, topBit(reportedOutputs_), machine_};
        return {};
      default:
        return {};
    }
  }

  // A flipped top bit alone would leave the codes this protocol reads intact: a router sending
  // wrong codes sends every byte inverted.
  Bytes withWrongCodes(Bytes reply) const override {
    for (auto& byte : reply) byte = static_cast<std::uint8_t>(~byte);
    return reply;
  }

 private:
  // A 1-based number with the top bit set; 0 when it has no top bit or is beyond `count`.
  static int number(std::uint8_t byte, int count) {
    const int value = byte & 0x7F;
    return (byte & 0x80) && value >= 1 && value <= count ? value : 0;
  }
  static std::uint8_t topBit(int value) { return static_cast<std::uint8_t>(value | 0x80); }

  std::uint8_t machine_;
  std::vector<int> routing_;  // 1-based inputs
  int reportedInputs_;
  int reportedOutputs_;
};

}  // namespace

int runSerialK2000(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  int reportedInputs = kInputs;
  int reportedOutputs = kOutputs;
  if (const auto size = takeOption(args, "--reported-size")) {
    // Counts of 1..127: the seven low bits of one byte.
    const auto x = size->find('x');
    const auto inputs = x == std::string::npos ? std::nullopt : parseNumber(size->substr(0, x), 1, 127);
    const auto outputs = x == std::string::npos ? std::nullopt : parseNumber(size->substr(x + 1), 1, 127);
    if (!inputs || !outputs) {
      std::fprintf(stderr, "router-sim: --reported-size needs INPUTSxOUTPUTS, each 1 to 127\n");
      return 2;
    }
    reportedInputs = static_cast<int>(*inputs);
    reportedOutputs = static_cast<int>(*outputs);
  }
  SerialSimOptions options;
  SerialRouterSetup setup;
  if (auto exitCode = parseSerialRouterOptions(static_cast<int>(args.size()), args.data(), "serial k2000", kOutputs,
                                               kInputs, 30, options, setup)) {
    return *exitCode;
  }
  K2000Router router(setup, reportedInputs, reportedOutputs);
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
