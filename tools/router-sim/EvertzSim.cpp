// `router-sim serial evertz`: an Evertz router with 32 inputs and 32 outputs, taking ASCII
// lines that start with "." and end with a carriage return; numbers are 1-based decimals.
//   .S<levels><output>,<input>   switch on the levels named (letters V, A..G): answered with
//                                the update .U<levels><output>,<input> (three digits each)
//   .I<level><output>            interrogation: answered .A<level><output>,<input>
// A switch it cannot make is answered .E; an interrogation of an output it does not have, as
// on a line shared with other routers, gets no answer. The wrong-codes fault answers .E.

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kStart = '.';
constexpr std::uint8_t kEnd = '\r';
constexpr std::size_t kLongestLine = 64;  // no end within this many bytes: not a command
constexpr int kSize = 32;
constexpr std::string_view kLevels = "VABCDEFG";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string threeDigits(int number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%03d", number);
  return buffer;
}

// Reads the number of up to four digits at `at`; nothing when there is none or it is not one
// of the router's 1 to kSize.
std::optional<int> numberAt(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  int number = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
    number = number * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start || number < 1 || number > kSize) return std::nullopt;
  return number;
}

// Reads the level letters at `at`.
std::string levelsAt(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && kLevels.find(text[at]) != std::string_view::npos) ++at;
  return std::string(text.substr(start, at - start));
}

class EvertzRouter : public SerialRouterModel {
 public:
  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    if (pending[0] != kStart) {
      std::size_t junk = 1;
      while (junk < pending.size() && pending[junk] != kStart) ++junk;
      return {FrameScan::Kind::Garbage, junk};
    }
    for (std::size_t i = 1; i < pending.size() && i < kLongestLine; ++i) {
      if (pending[i] == kEnd) return {FrameScan::Kind::Frame, i + 1};
    }
    if (pending.size() >= kLongestLine) return {FrameScan::Kind::Garbage, kLongestLine};
    return {FrameScan::Kind::NeedMore, 0};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    const std::string_view text(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 2);
    if (text.starts_with('S')) return set(text.substr(1));
    if (text.starts_with('I')) return interrogate(text.substr(1));
    return bytesOf(".E\r");
  }

  Bytes withWrongCodes(Bytes) const override { return bytesOf(".E\r"); }

 private:
  Bytes set(std::string_view text) {
    std::size_t at = 0;
    const std::string levels = levelsAt(text, at);
    const auto output = numberAt(text, at);
    const bool comma = at < text.size() && text[at] == ',';
    if (comma) ++at;
    const auto input = numberAt(text, at);
    if (levels.empty() || !output || !comma || !input || at != text.size()) return bytesOf(".E\r");
    routing_[static_cast<std::size_t>(*output - 1)] = *input;
    std::string line = "routing";
    for (const int source : routing_) line += " " + std::to_string(source);
    emitLine(line);
    return bytesOf(".U" + levels + threeDigits(*output) + "," + threeDigits(*input) + "\r");
  }

  Bytes interrogate(std::string_view text) {
    std::size_t at = 0;
    const std::string level = levelsAt(text, at);
    const auto output = numberAt(text, at);
    if (level.size() != 1 || !output || at != text.size()) return {};
    return bytesOf(".A" + level + threeDigits(*output) + "," +
                   threeDigits(routing_[static_cast<std::size_t>(*output - 1)]) + "\r");
  }

  std::array<int, kSize> routing_ = [] {
    std::array<int, kSize> routing{};
    routing.fill(1);
    return routing;
  }();  // 1-based inputs
};

}  // namespace

int runSerialEvertz(int argc, char** argv) {
  SerialSimOptions options;
  if (auto exitCode = parseSerialSimOptions(argc, argv, "serial evertz", options)) return *exitCode;
  EvertzRouter router;
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
