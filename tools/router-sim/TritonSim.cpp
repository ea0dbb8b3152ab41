// `router-sim serial triton --variant 32x32|64x64|8x8`: a Triton router. Every frame starts
// with a command code in its high nibble and the router's address in its low nibble; the
// output and input bytes that follow never have their top bit set, so a code byte always
// starts a frame.
//
//   C<a> 00                status request: one 3-byte entry per output, in output order:
//                          <code><a> <output> <input>, both 0-based
//   9<a> <output> <input>  crosspoint (code 9 or A, as the model takes them): sets the
//   A<a> <output> <input>  routing and is acknowledged with one byte (the first byte echoed)
//
// "--ack-bytes 3" acknowledges as the maker's manual describes instead: a whole frame of the
// acknowledgement code (8 for code 9, B for code A) and the address, the output and the input.
//
// A crosspoint outside the router's size, or a frame for another address (with --address),
// gets no answer. The routing starts reversed: output 1 on the last input, and so on.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kStatusCode = 0xC;

struct TritonVariant {
  std::string_view name;
  int size;                       // inputs and outputs
  std::uint16_t crosspointCodes;  // one bit per code the router acts on
  std::uint8_t entryCode;         // the code of the entries of its status reply
  std::uint8_t wrongEntryCode;    // a code its driver does not read, for --wrong-codes
};

constexpr TritonVariant kVariants[] = {
    {"32x32", 32, (1u << 0x9) | (1u << 0xA), 0x9, 0xB},
    {"64x64", 64, 1u << 0xA, 0xA, 0x9},
    {"8x8", 8, (1u << 0x9) | (1u << 0xA), 0x9, 0xA},
};

std::uint8_t codeOf(std::uint8_t byte) { return static_cast<std::uint8_t>(byte >> 4); }

class TritonRouter : public SerialRouterModel {
 public:
  TritonRouter(const TritonVariant& variant, int address, std::uint16_t crosspointCodes, bool acknowledgeFrames)
      : variant_(variant), address_(address), crosspointCodes_(crosspointCodes), acknowledgeFrames_(acknowledgeFrames) {
    for (int output = 0; output < variant.size; ++output) routing_.push_back(variant.size - 1 - output);
  }

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    const std::size_t length = frameLength(pending[0]);
    if (length == 0) {
      std::size_t junk = 1;
      while (junk < pending.size() && frameLength(pending[junk]) == 0) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    if (pending.size() < length) return {FrameScan::Kind::NeedMore, 0};
    return {FrameScan::Kind::Frame, length};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    const int address = frame[0] & 0x0F;
    if (address_ >= 0 && address != address_) return {};
    if (codeOf(frame[0]) == kStatusCode) {
      if (frame[1] != 0x00) return {};
      Bytes reply;
      for (int output = 0; output < variant_.size; ++output) {
        reply.push_back(static_cast<std::uint8_t>((variant_.entryCode << 4) | address));
        reply.push_back(static_cast<std::uint8_t>(output));
        reply.push_back(static_cast<std::uint8_t>(routing_[static_cast<std::size_t>(output)]));
      }
      return reply;
    }
    if (!((crosspointCodes_ >> codeOf(frame[0])) & 1u)) return {};
    const int output = frame[1];
    const int input = frame[2];
    if (output >= variant_.size || input >= variant_.size) return {};
    routing_[static_cast<std::size_t>(output)] = input;
    std::string line = "routing";
    for (const int routed : routing_) {
      line += ' ';
      line += std::to_string(routed + 1);
    }
    emitLine(line);
    if (!acknowledgeFrames_) return {frame[0]};
    const std::uint8_t code = codeOf(frame[0]) == 0x9 ? 0x8 : 0xB;
    return {static_cast<std::uint8_t>((code << 4) | address), frame[1], frame[2]};
  }

  // The status reply's entries carry a code the driver does not read; an acknowledgement is
  // any byte, so it stays as it is.
  Bytes withWrongCodes(Bytes reply) const override {
    if (reply.size() < static_cast<std::size_t>(variant_.size) * 3) return reply;
    for (std::size_t at = 0; at < reply.size(); at += 3)
      reply[at] = static_cast<std::uint8_t>((variant_.wrongEntryCode << 4) | (reply[at] & 0x0F));
    return reply;
  }

 private:
  // 0: not the start of a frame.
  static std::size_t frameLength(std::uint8_t byte) {
    switch (codeOf(byte)) {
      case kStatusCode:
        return 2;
      case 0x9:
      case 0xA:
        return 3;
      default:
        return 0;
    }
  }

  const TritonVariant& variant_;
  int address_;  // -1: answers every address
  std::uint16_t crosspointCodes_;
  bool acknowledgeFrames_;
  std::vector<int> routing_;  // 0-based inputs
};

constexpr const char* kUsage =
    "\n"
    "Triton options:\n"
    "  --variant V          the router model: 32x32 (the default), 64x64 or 8x8\n"
    "  --address N          answer only frames for address nibble N (0-15; default: any)\n"
    "  --crosspoint-codes HEX  act on crosspoint commands of these codes only (\"a\", \"9 a\";\n"
    "                       default: the model's)\n"
    "  --ack-bytes 1|3      acknowledge a crosspoint with its first byte echoed (1, the\n"
    "                       default) or with the manual's 3-byte frame (code, output, input)\n";

}  // namespace

int runSerialTriton(int argc, char** argv) {
  // The Triton options are taken out here; the rest are every serial simulator's.
  const TritonVariant* variant = &kVariants[0];
  int address = -1;
  std::optional<std::uint16_t> crosspointCodes;
  bool acknowledgeFrames = false;
  std::vector<char*> rest{argv[0]};
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--crosspoint-codes") {
      const auto codes = parseHexBytes(i + 1 < argc ? argv[++i] : "");
      if (!codes || codes->empty() ||
          std::any_of(codes->begin(), codes->end(), [](std::uint8_t c) { return c != 0x9 && c != 0xA; })) {
        std::fprintf(stderr, "router-sim: --crosspoint-codes takes 9 and/or a\n");
        return 2;
      }
      crosspointCodes = 0;
      for (const std::uint8_t code : *codes)
        *crosspointCodes = static_cast<std::uint16_t>(*crosspointCodes | (1u << code));
      continue;
    }
    if (arg == "--ack-bytes") {
      const std::string_view value = i + 1 < argc ? argv[++i] : "";
      if (value != "1" && value != "3") {
        std::fprintf(stderr, "router-sim: --ack-bytes is 1 or 3\n");
        return 2;
      }
      acknowledgeFrames = value == "3";
      continue;
    }
    if (arg == "--variant" || arg == "--address") {
      const char* value = i + 1 < argc ? argv[++i] : "";
      if (arg == "--variant") {
        variant = nullptr;
        for (const auto& row : kVariants)
          if (row.name == value) variant = &row;
        if (!variant) {
          std::fprintf(stderr, "router-sim: --variant is one of 32x32, 64x64, 8x8\n");
          return 2;
        }
      } else {
        char* stop = nullptr;
        const long n = std::strtol(value, &stop, 10);
        if (!*value || *stop != '\0' || n < 0 || n > 15) {
          std::fprintf(stderr, "router-sim: --address needs a number from 0 to 15\n");
          return 2;
        }
        address = static_cast<int>(n);
      }
      continue;
    }
    help |= arg == "--help" || arg == "-h";
    rest.push_back(argv[i]);
  }
  SerialSimOptions options;
  const auto exitCode = parseSerialSimOptions(static_cast<int>(rest.size()), rest.data(), "serial triton", options);
  if (help) std::fputs(kUsage, stdout);
  if (exitCode) return *exitCode;
  TritonRouter router(*variant, address, crosspointCodes.value_or(variant->crosspointCodes), acknowledgeFrames);
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
