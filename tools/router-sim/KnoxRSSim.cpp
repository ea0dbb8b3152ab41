// `router-sim serial knox-rs`: a Knox RS 8x8 routing switcher on its RS232 port, as its
// operation manual describes it. Commands are text ended by CR, letters in either case:
//   Bxy    video and audio of output x from input y (x 1..8, y 0..8; 0 turns the crosspoint off)
//   Bxyz   video from input y, audio from input z
//   Vxy    video alone; Axy audio alone
//   D      the status report: for each output "OUTPUT n", "Video v", "Audio a", one a line
// A routing command is answered DONE, after the status report when the router is in verbose
// answerback mode (--verbose, the rear switch 3). Anything else, or a crosspoint the router
// does not have, is answered ERROR. The condensed status ("D0") and the other commands of the
// manual (salvos, patterns, the timed sequencer) are answered ERROR too: not modelled.
// The manual does not say how the router ends its lines: --line-end crlf|cr|lf (crlf without
// it). --off N starts output N with its crosspoint off. Bytes before a CR other than text
// (a lone LF included) are dropped.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/router-sim/SerialSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
// No command of the router is longer; a run of text without CR past this is dropped.
constexpr std::size_t kLongestCommand = 16;
constexpr int kRsInputs = 8;
constexpr int kRsOutputs = 8;

struct KnoxRsSetup {
  bool verbose = false;
  std::string lineEnd = "\r\n";
};

class KnoxRsRouter : public SerialRouterModel {
 public:
  KnoxRsRouter(const SerialRouterSetup& setup, const KnoxRsSetup& rs)
      : video_(setup.routing), audio_(setup.routing), rs_(rs) {}

  void turnOff(int output) {
    video_[static_cast<std::size_t>(output - 1)] = 0;
    audio_[static_cast<std::size_t>(output - 1)] = 0;
  }

  FrameScan scan(std::span<const std::uint8_t> pending) const override {
    const auto isText = [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; };
    if (!isText(pending[0])) return {FrameScan::Kind::Garbage, 1};
    for (std::size_t i = 1; i < pending.size() && i < kLongestCommand; ++i) {
      if (pending[i] == kCarriageReturn) return {FrameScan::Kind::Frame, i + 1};
      if (!isText(pending[i])) return {FrameScan::Kind::Garbage, i};
    }
    if (pending.size() >= kLongestCommand) return {FrameScan::Kind::Garbage, kLongestCommand};
    return {FrameScan::Kind::NeedMore, 0};
  }

  Bytes answer(std::span<const std::uint8_t> frame) override {
    std::string command(frame.begin(), frame.end() - 1);
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (command == "D") return text(statusReport());
    if (!routes(command)) return text("ERROR" + rs_.lineEnd);
    emitRouting(video_);
    return text((rs_.verbose ? statusReport() : std::string()) + "DONE" + rs_.lineEnd);
  }

  bool switchByItself() override {
    video_[0] = video_[0] % kRsInputs + 1;
    audio_[0] = video_[0];
    emitRouting(video_);
    return true;
  }

 private:
  static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // Makes the routing command's change; false when it is not one the router takes.
  bool routes(const std::string& command) {
    if (command.size() < 3 || command.size() > 4) return false;
    const char kind = command[0];
    if (kind != 'B' && kind != 'V' && kind != 'A') return false;
    if (command.size() == 4 && kind != 'B') return false;
    std::vector<int> digits;
    for (std::size_t i = 1; i < command.size(); ++i) {
      if (command[i] < '0' || command[i] > '9') return false;
      digits.push_back(command[i] - '0');
    }
    const int output = digits[0];
    if (output < 1 || output > kRsOutputs) return false;
    for (std::size_t i = 1; i < digits.size(); ++i) {
      if (digits[i] > kRsInputs) return false;
    }
    const auto at = static_cast<std::size_t>(output - 1);
    if (kind != 'A') video_[at] = digits[1];
    if (kind != 'V') audio_[at] = digits.size() == 3 ? digits[2] : digits[1];
    return true;
  }

  std::string statusReport() const {
    std::string report;
    for (std::size_t i = 0; i < video_.size(); ++i) {
      report += "OUTPUT " + std::to_string(i + 1) + rs_.lineEnd;
      report += "Video " + std::to_string(video_[i]) + rs_.lineEnd;
      report += "Audio " + std::to_string(audio_[i]) + rs_.lineEnd;
    }
    return report;
  }

  std::vector<int> video_;  // 1-based inputs; 0: off
  std::vector<int> audio_;
  KnoxRsSetup rs_;
};

}  // namespace

int runSerialKnoxRs(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  KnoxRsSetup rs;
  std::vector<int> off;
  for (auto it = args.begin(); it != args.end();) {
    if (std::string(*it) == "--verbose") {
      rs.verbose = true;
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  if (auto lineEnd = takeOption(args, "--line-end")) {
    if (*lineEnd == "crlf") {
      rs.lineEnd = "\r\n";
    } else if (*lineEnd == "cr") {
      rs.lineEnd = "\r";
    } else if (*lineEnd == "lf") {
      rs.lineEnd = "\n";
    } else {
      std::fprintf(stderr, "router-sim: --line-end takes crlf, cr or lf\n");
      return 2;
    }
  }
  while (auto value = takeOption(args, "--off")) {
    const auto output = parseNumber(*value, 1, kRsOutputs);
    if (!output) {
      std::fprintf(stderr, "router-sim: --off takes an output from 1 to %d\n", kRsOutputs);
      return 2;
    }
    off.push_back(static_cast<int>(*output));
  }
  SerialSimOptions options;
  SerialRouterSetup setup;
  // The router has no address on the line.
  if (auto exitCode = parseSerialRouterOptions(static_cast<int>(args.size()), args.data(), "serial knox-rs", kRsOutputs,
                                               kRsInputs, 0, options, setup)) {
    return *exitCode;
  }
  KnoxRsRouter router(setup, rs);
  for (int output : off) router.turnOff(output);
  return runSerialSim(options, router);
}

}  // namespace zirido::sim
