#include "app/server/videohub/VideohubServerProtocol.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/platform/Format.hpp"

namespace zirido {
namespace {

// Longer labels are refused rather than cut: a panel shows a handful of characters, and the
// settings file keeps every one.
constexpr std::size_t kMaxLabelBytes = 255;

bool isPing(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text == "PING:";
}

std::string_view headerLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// A block that names its header and nothing more asks for the whole block.
bool asksForBlock(const VideohubPiece& piece) {
  const std::size_t end = piece.text.find('\n');
  return end == std::string::npos || piece.text.find_first_not_of(" \r\n", end) == std::string::npos;
}

HubReply nak(HubReply reply) {
  reply.text = kNak;
  reply.switches.clear();
  reply.inputLabels.clear();
  reply.outputLabels.clear();
  return reply;
}

// The numbers a client writes are plain decimal digits ("0", "12"), as a router writes them:
// the block parser that reads routers takes "+2" or "007" too, which a client has no reason
// to send. Each line's numbers (one for labels, two for routing) are checked; a line breaks
// the whole block, which is refused.
bool plainNumber(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  const std::size_t digits = pos - start;
  if (digits == 0 || (digits > 1 && line[start] == '0')) return false;
  // A number ends at white space or at the end of the line, never inside a word.
  return pos == line.size() || line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r';
}

std::optional<std::string> notPlainLine(const VideohubPiece& piece, int numbers) {
  std::string_view text = piece.text;
  const std::size_t header = text.find('\n');
  if (header == std::string_view::npos) return std::nullopt;
  text.remove_prefix(header + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    std::size_t pos = 0;
    for (int n = 0; n < numbers; ++n) {
      if (!plainNumber(line, pos)) return std::string(line.substr(0, 40));
    }
  }
  return std::nullopt;
}

// Control characters (other than the tab) have no place in a label a panel shows.
bool holdsControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

HubReply answerRouting(const VideohubPiece& piece, const HubState& state) {
  HubReply reply;
  if (const auto line = notPlainLine(piece, 2)) {
    reply.refusals.push_back(format("\"%@\" is not an output and an input in plain digits", *line));
    return nak(std::move(reply));
  }
  for (const auto& route : piece.routes) {
    if (route.output >= state.outputs) {
      reply.refusals.push_back(format("output %i is beyond the router's %i outputs", route.output, state.outputs));
    } else if (route.input < 0 || route.input >= state.inputs) {
      reply.refusals.push_back(format("output %i: no input or one beyond the router's %i inputs", route.output,
                                      state.inputs));
    } else if (static_cast<std::size_t>(route.output) < state.locked.size() &&
               state.locked[static_cast<std::size_t>(route.output)]) {
      reply.refusals.push_back(format("output %i is locked", route.output));
    } else {
      reply.switches.push_back(route);
    }
  }
  if (reply.switches.empty()) return nak(std::move(reply));
  reply.text = kAck;
  return reply;
}

HubReply answerLabels(const VideohubPiece& piece, std::int32_t count, bool input) {
  HubReply reply;
  if (const auto line = notPlainLine(piece, 1)) {
    reply.refusals.push_back(format("\"%@\" does not start with an index in plain digits", *line));
    return nak(std::move(reply));
  }
  auto& taken = input ? reply.inputLabels : reply.outputLabels;
  for (const auto& label : piece.labels) {
    if (label.index >= count) {
      reply.refusals.push_back(format("%@ label %i is beyond the router's %i %@s", input ? "input" : "output",
                                      label.index, count, input ? "input" : "output"));
    } else if (label.text.size() > kMaxLabelBytes || holdsControlCharacter(label.text)) {
      reply.refusals.push_back(format("%@ label %i is too long or holds a control character",
                                      input ? "input" : "output", label.index));
    } else {
      taken.push_back(label);
    }
  }
  if (taken.empty()) return nak(std::move(reply));
  reply.text = kAck;
  return reply;
}

}  // namespace

HubReply answerPiece(const VideohubPiece& piece, const HubState& state, const HubIdentity& identity) {
  HubReply reply;
  if (piece.type == VideohubPiece::Type::Answer) {
    reply.text = isPing(piece.text) ? kAck : kNak;
    return reply;
  }
  const bool whole = asksForBlock(piece);
  switch (piece.kind) {
    case VideohubBlockKind::Device:
      reply.text = whole ? kAck + renderDevice(state, identity) : kNak;
      return reply;
    case VideohubBlockKind::InputLabels:
      if (whole) return {kAck + renderInputLabels(state), {}, {}, {}, {}};
      return answerLabels(piece, state.inputs, true);
    case VideohubBlockKind::OutputLabels:
      if (whole) return {kAck + renderOutputLabels(state), {}, {}, {}, {}};
      return answerLabels(piece, state.outputs, false);
    case VideohubBlockKind::VideoOutputRouting:
      if (whole) return {kAck + renderRouting(state), {}, {}, {}, {}};
      return answerRouting(piece, state);
    case VideohubBlockKind::VideoOutputLocks:
      // Locks are set by the operator in the program; a client may read them, not change them.
      reply.text = whole ? kAck + renderLocks(state) : kNak;
      return reply;
    case VideohubBlockKind::Unknown:
      reply.text = whole && headerLine(piece.text) == "PROTOCOL PREAMBLE:" ? kAck + renderPreamble() : kNak;
      return reply;
    case VideohubBlockKind::MonitoringOutputLabels:
    case VideohubBlockKind::VideoMonitoringOutputRouting:
    case VideohubBlockKind::MonitoringOutputLocks:
      break;  // this router has no monitoring outputs
    case VideohubBlockKind::Configuration:
    case VideohubBlockKind::TakeMode:
      break;  // nor a take mode of its own
  }
  reply.text = kNak;
  return reply;
}

HubClientIntake::Result HubClientIntake::take(std::string_view bytes) {
  Result out;
  if (overflowed_) {
    out.overflowed = true;
    return out;
  }
  // Fed line by line, so that blank lines between blocks, which say nothing, are skipped
  // before they can start a piece. Every piece comes back as its blank line arrives.
  std::string joined;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
    bytes.remove_prefix(line.size());
    if (heldCarriageReturn_) {
      heldCarriageReturn_ = false;
      joined.assign(line.size() + 1, '\r');
      std::copy(line.begin(), line.end(), joined.begin() + 1);
      line = joined;
    }
    if (parser_.tailSize() == 0) {
      if (line == "\n" || line == "\r\n") continue;
      if (line == "\r") {
        heldCarriageReturn_ = true;
        continue;
      }
    }
    VideohubBurst burst = parser_.feed(line);
    for (auto& piece : burst.pieces) out.pieces.push_back(std::move(piece));
    if (burst.overflowed) {
      overflowed_ = out.overflowed = true;
      return out;
    }
  }
  return out;
}

}  // namespace zirido
