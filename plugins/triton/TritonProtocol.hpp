#pragma once
// The Triton protocol: 2- and 3-byte frames whose first byte holds a command code in its high
// nibble and the router's address in its low nibble. Three router models speak it; they differ
// only in the parameters of one row of `kModels`. Bytes only, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::triton {

inline constexpr SerialLineSettings kLine{
    .speed = 19200, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};

// Commands and replies travel in fixed records of this size; no frame is longer.
inline constexpr std::size_t kRecordLength = 256;
inline constexpr std::size_t kStatusRequestLength = 2;
inline constexpr std::size_t kCrosspointLength = 3;
inline constexpr std::size_t kEntryLength = 3;
inline constexpr std::size_t kAcknowledgeLength = 1;
// Routers that follow the maker's manual acknowledge a crosspoint with a whole frame: the
// acknowledgement code (8 for a code-9 crosspoint, B for a code-A one) and the address, then
// the output and the input.
inline constexpr std::size_t kAcknowledgeFrameLength = 3;

inline constexpr std::uint8_t kStatusCode = 0xC;
inline constexpr std::uint8_t kCrosspointCode9 = 0x9;
inline constexpr std::uint8_t kCrosspointCodeA = 0xA;

inline constexpr std::string_view kSwitchLine = "Ziridoing output %i to input %i";

// A set of 4-bit command codes.
class CodeSet {
 public:
  constexpr CodeSet(std::initializer_list<std::uint8_t> codes) {
    for (const std::uint8_t code : codes) bits_ = static_cast<std::uint16_t>(bits_ | (1u << (code & 0x0F)));
  }
  constexpr bool contains(std::uint8_t code) const { return code < 16 && ((bits_ >> code) & 1u) != 0; }
  // The codes in ascending order, which is the order a switch sends its commands in.
  constexpr std::vector<std::uint8_t> codes() const {
    std::vector<std::uint8_t> list;
    for (std::uint8_t code = 0; code < 16; ++code)
      if (contains(code)) list.push_back(code);
    return list;
  }
  constexpr bool operator==(const CodeSet&) const = default;

 private:
  std::uint16_t bits_ = 0;
};

// How the "Serial Address" setting becomes the address nibble of every frame.
enum class AddressRule {
  MinusOne,  // (address - 1) mod 16: addresses count from 1
  Plain,     // address AND 0x0F
};

// How the output and input bytes of a status entry become indices.
enum class Reduction {
  Modulo127,  // value modulo 127: 0x7F reads as 0
  Mask7F,     // value AND 0x7F
};

// One router model: everything in which the three differ.
struct Model {
  std::string_view name;  // the row a plug-in is built from ("32x32")
  std::int32_t inputs;
  std::int32_t outputs;
  AddressRule addressRule;
  double replyTimeoutSeconds;
  std::int32_t statusEntries;  // 3-byte entries in a status reply
  CodeSet statusCodes;         // entry codes a status reply is read for
  Reduction reduction;
  CodeSet switchCodes;  // crosspoint commands sent per switch, ascending
  bool logsSwitch;      // "Ziridoing output %i to input %i" at each switch
  std::string_view statusFailedLine;
  std::string_view switchFailedLine;
  double refreshSpacingSeconds;  // least time between the starts of two status queries; 0: none

  constexpr std::size_t statusReplyLength() const { return static_cast<std::size_t>(statusEntries) * kEntryLength; }
};

inline constexpr std::array<Model, 3> kModels{{
    {.name = "32x32",
     .inputs = 32,
     .outputs = 32,
     .addressRule = AddressRule::MinusOne,
     .replyTimeoutSeconds = 2.0,
     .statusEntries = 32,
     .statusCodes = {kCrosspointCode9, kCrosspointCodeA},
     .reduction = Reduction::Modulo127,
     .switchCodes = {kCrosspointCode9, kCrosspointCodeA},
     .logsSwitch = true,
     .statusFailedLine = "Refresh Command Failed!",
     .switchFailedLine = "Zirido Command Failed!",
     .refreshSpacingSeconds = 1.0},
    {.name = "64x64",
     .inputs = 64,
     .outputs = 64,
     .addressRule = AddressRule::Plain,
     .replyTimeoutSeconds = 1.0,
     .statusEntries = 64,
     .statusCodes = {kCrosspointCodeA},
     .reduction = Reduction::Mask7F,
     .switchCodes = {kCrosspointCodeA},
     .logsSwitch = true,
     .statusFailedLine = "Control Command Failed!",
     .switchFailedLine = "Control Command Failed!",
     .refreshSpacingSeconds = 0.0},
    {.name = "8x8",
     .inputs = 8,
     .outputs = 8,
     .addressRule = AddressRule::Plain,
     .replyTimeoutSeconds = 1.0,
     .statusEntries = 8,
     .statusCodes = {kCrosspointCode9},
     .reduction = Reduction::Modulo127,
     .switchCodes = {kCrosspointCode9, kCrosspointCodeA},
     .logsSwitch = false,
     .statusFailedLine = "Control Command Failed!",
     .switchFailedLine = "Control Command Failed!",
     .refreshSpacingSeconds = 0.0},
}};

// The position of the row named `name` in kModels; kModels.size() when there is none.
constexpr std::size_t modelIndex(std::string_view name) {
  std::size_t index = 0;
  while (index < kModels.size() && kModels[index].name != name) ++index;
  return index;
}

static_assert(
    [] {
      for (const Model& model : kModels)
        if (model.statusReplyLength() > kRecordLength || model.outputs > 1024 || model.inputs > 1024) return false;
      return true;
    }(),
    "every reply fits the 256-byte record and every model the 1024-entry table");

// Unsigned arithmetic: any address, negative or the largest, gives a nibble without overflow.
constexpr std::uint8_t addressNibble(const Model& model, std::int32_t address) {
  const auto value = static_cast<std::uint32_t>(address);
  return static_cast<std::uint8_t>((model.addressRule == AddressRule::MinusOne ? value + 15u : value) & 0x0Fu);
}

constexpr std::uint8_t firstByte(std::uint8_t code, std::uint8_t nibble) {
  return static_cast<std::uint8_t>((code << 4) | (nibble & 0x0F));
}

constexpr std::uint8_t codeOf(std::uint8_t firstByte) { return static_cast<std::uint8_t>(firstByte >> 4); }

// The code of the manual's acknowledgement frame for a crosspoint command of `code`.
constexpr std::uint8_t acknowledgeCode(std::uint8_t code) {
  return code == kCrosspointCode9 ? std::uint8_t{0x8} : code == kCrosspointCodeA ? std::uint8_t{0xB} : std::uint8_t{0x0};
}
// The first byte of an acknowledgement announces the two more bytes of the manual's frame.
constexpr bool startsAcknowledgeFrame(std::uint8_t code, std::uint8_t firstAcknowledgeByte) {
  return acknowledgeCode(code) != 0 && codeOf(firstAcknowledgeByte) == acknowledgeCode(code);
}

using StatusRequest = std::array<std::uint8_t, kStatusRequestLength>;
using Crosspoint = std::array<std::uint8_t, kCrosspointLength>;

constexpr StatusRequest statusRequest(const Model& model, std::int32_t address) {
  return {firstByte(kStatusCode, addressNibble(model, address)), 0x00};
}

// The indices go out AND 0x7F: the caller refuses indices beyond the router's size first, so
// that this never names another crosspoint.
constexpr Crosspoint crosspointCommand(const Model& model, std::uint8_t code, std::int32_t address, std::int32_t output,
                                       std::int32_t input) {
  return {firstByte(code, addressNibble(model, address)),
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(output) & 0x7Fu),
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(input) & 0x7Fu)};
}

constexpr bool withinSize(const Model& model, std::int32_t output, std::int32_t input) {
  return output >= 0 && output < model.outputs && input >= 0 && input < model.inputs;
}

// A byte of the reply as an index: 0..126 or 0..127, so never outside the routing table.
constexpr std::int32_t reduce(const Model& model, std::uint8_t value) {
  return model.reduction == Reduction::Modulo127 ? value % 127 : value & 0x7F;
}

struct RoutingEntry {
  std::int32_t output;
  std::int32_t input;
  bool operator==(const RoutingEntry&) const = default;
};

// The routing a complete status reply reports, in reply order: nothing when the first entry's
// code is not one the model reads; otherwise every entry with such a code, others skipped.
// A reply shorter than the model's length reports nothing (the driver never passes one).
inline std::vector<RoutingEntry> statusRouting(const Model& model, std::span<const std::uint8_t> reply) {
  std::vector<RoutingEntry> routing;
  if (reply.size() < model.statusReplyLength() || !model.statusCodes.contains(codeOf(reply[0]))) return routing;
  for (std::size_t at = 0; at < model.statusReplyLength(); at += kEntryLength) {
    if (!model.statusCodes.contains(codeOf(reply[at]))) continue;
    routing.push_back({reduce(model, reply[at + 1]), reduce(model, reply[at + 2])});
  }
  return routing;
}

}  // namespace zirido::triton
