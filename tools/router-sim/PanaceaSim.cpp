// `router-sim serial panacea`: a Leitch Panacea router with several levels, each with its own
// size and routing. Commands are lines ending in a carriage return; every answer ends with the
// prompt ">":
//
//   I<CR>                          "Level 00: 32x32 VIDEO" ... one line per level, then ">"
//   R<CR>                          "Level 00: 01,01;02,02;..." (output,input) per level, then ">"
//   X 0:<in>,<out>/1:<in>,<out><LF><CR>   sets each named level's crosspoint, then ">"
//
// Numbers are 1-based. A take with a number outside a level's size, or an unknown command,
// gets "?" before the prompt and changes nothing. A level whose size is "-" (or any word that
// is not <inputs>x<outputs>) has no routing.
//
// Own options, before the shared ones:
//   --levels N         levels 0..N-1 (default 2)
//   --size IxO         every level's size (default 32x32)
//   --level L:WORD     level L's size word instead, e.g. 1:16x8, 2:-, 1:2048x16, 1:banana

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kCarriageReturn = '\r';
constexpr std::size_t kLongestCommand = 256;
constexpr int kLargestSize = 4096;
// Every number in a reply with wrong codes: beyond any size the router can have.
constexpr std::string_view kWrongNumber = "9999";

struct Level {
  std::string word;   // the size as the router reports it
  int inputs = 0;     // 0: the level has no size
  std::vector<int> routing;  // 1-based input per output
};

// "<inputs>x<outputs>" with both in 1..kLargestSize; nothing otherwise.
bool parseSize(const std::string& word, int& inputs, int& outputs) {
  char* stop = nullptr;
  const long in = std::strtol(word.c_str(), &stop, 10);
  if (stop == word.c_str() || *stop != 'x') return false;
  const char* rest = stop + 1;
  const long out = std::strtol(rest, &stop, 10);
  if (stop == rest || *stop != '\0' || in < 1 || out < 1 || in > kLargestSize || out > kLargestSize) return false;
  inputs = static_cast<int>(in);
  outputs = static_cast<int>(out);
  return true;
}

std::string twoDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

class PanaceaRouter : public SerialRouterModel {
 public:
  explicit PanaceaRouter(std::vector<Level> levels) : levels_(std::move(levels)) {}

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    const auto end = std::find(pending.begin(), pending.end(), kCarriageReturn);
    if (end == pending.end()) {
      if (pending.size() >= kLongestCommand) return {FrameScan::Kind::Garbage, pending.size()};
      return {FrameScan::Kind::NeedMore, 0};
    }
    return {FrameScan::Kind::Frame, static_cast<std::size_t>(end - pending.begin()) + 1};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    const std::string command(frame.begin(), frame.end() - 1);
    std::string text = "\r\n";
    if (command == "I") {
      for (std::size_t l = 0; l < levels_.size(); ++l) {
        text += "Level " + twoDigits(static_cast<int>(l)) + ": " + levels_[l].word + (l == 0 ? " VIDEO" : " AUDIO") +
                "\r\n";
      }
    } else if (command == "R") {
      for (std::size_t l = 0; l < levels_.size(); ++l) {
        text += "Level " + twoDigits(static_cast<int>(l)) + ":";
        const auto& routing = levels_[l].routing;
        for (std::size_t o = 0; o < routing.size(); ++o) {
          text += (o == 0 ? " " : ";") + twoDigits(static_cast<int>(o) + 1) + "," + twoDigits(routing[o]);
        }
        text += "\r\n";
      }
    } else if (!take(command)) {
      text += "?\r\n";
    }
    text += ">";
    return Bytes(text.begin(), text.end());
  }

  // Every number after a level's own number becomes one no router has.
  Bytes withWrongCodes(Bytes reply) const override {
    const std::string text(reply.begin(), reply.end());
    std::string wrong;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 6, "Level ") == 0) {
        const std::size_t end = text.find_first_not_of("0123456789", i + 6);
        wrong += text.substr(i, end - i);
        i = end;
      } else if (std::isdigit(static_cast<unsigned char>(text[i]))) {
        wrong += kWrongNumber;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      } else {
        wrong += text[i++];
      }
    }
    return Bytes(wrong.begin(), wrong.end());
  }

 private:
  // "X 0:<in>,<out>/1:<in>,<out>" (the line feed before the carriage return included); every
  // crosspoint is checked before any is set.
  bool take(std::string command) {
    if (!command.empty() && command.back() == '\n') command.pop_back();
    if (!command.starts_with("X ")) return false;
    struct Crosspoint {
      std::size_t level;
      int input;
      int output;
    };
    std::vector<Crosspoint> crosspoints;
    std::string_view rest = std::string_view(command).substr(2);
    while (!rest.empty()) {
      const std::string piece(rest.substr(0, rest.find('/')));
      rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
      unsigned level = 0;
      int input = 0;
      int output = 0;
      int used = 0;
      if (std::sscanf(piece.c_str(), "%u:%d,%d%n", &level, &input, &output, &used) != 3 ||
          static_cast<std::size_t>(used) != piece.size() || level >= levels_.size()) {
        return false;
      }
      const Level& target = levels_[level];
      if (input < 1 || input > target.inputs || output < 1 || output > static_cast<int>(target.routing.size())) {
        return false;
      }
      crosspoints.push_back({level, input, output});
    }
    if (crosspoints.empty()) return false;
    for (const auto& c : crosspoints) {
      auto& routing = levels_[c.level].routing;
      routing[static_cast<std::size_t>(c.output - 1)] = c.input;
      std::string line = "routing " + std::to_string(c.level) + ":";
      for (const int input : routing) line += " " + std::to_string(input);
      emitLine(line);
    }
    return true;
  }

  std::vector<Level> levels_;
};

Level makeLevel(const std::string& word) {
  Level level{word, 0, {}};
  int outputs = 0;
  if (parseSize(word, level.inputs, outputs)) {
    for (int o = 0; o < outputs; ++o) level.routing.push_back(o % level.inputs + 1);
  } else {
    level.inputs = 0;
  }
  return level;
}

}  // namespace

int runSerialPanacea(int argc, char** argv) {
  long levelCount = 2;
  std::string size = "32x32";
  std::vector<std::pair<long, std::string>> overrides;
  std::vector<char*> shared{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--levels" && arg != "--size" && arg != "--level") {
      shared.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "router-sim: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    char* stop = nullptr;
    if (arg == "--levels") {
      levelCount = std::strtol(value.c_str(), &stop, 10);
      if (*stop != '\0' || levelCount < 1 || levelCount > 100) {
        std::fprintf(stderr, "router-sim: --levels needs a number from 1 to 100\n");
        return 2;
      }
    } else if (arg == "--size") {
      size = value;
    } else {
      const long level = std::strtol(value.c_str(), &stop, 10);
      if (stop == value.c_str() || *stop != ':' || level < 0 || level > 99) {
        std::fprintf(stderr, "router-sim: --level needs LEVEL:SIZE, e.g. 1:16x8 or 2:-\n");
        return 2;
      }
      overrides.emplace_back(level, std::string(stop + 1));
    }
  }
  SerialSimOptions options;
  if (auto exitCode =
          parseSerialSimOptions(static_cast<int>(shared.size()), shared.data(),
                                "serial panacea [--levels N] [--size IxO] [--level L:SIZE]...", options)) {
    return *exitCode;
  }
  std::vector<Level> levels;
  for (long l = 0; l < levelCount; ++l) levels.push_back(makeLevel(size));
  for (const auto& [level, word] : overrides) {
    if (level >= levelCount) levels.resize(static_cast<std::size_t>(level) + 1, makeLevel(size));
    levels[static_cast<std::size_t>(level)] = makeLevel(word);
  }
  PanaceaRouter router(std::move(levels));
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
