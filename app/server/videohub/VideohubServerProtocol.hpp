#pragma once
// The Videohub protocol as a router speaks it, without any I/O: what the program's router looks
// like as protocol blocks, what changed between two looks, and what to do with a block that a
// client sent. Numbers are 0-based on the wire, as inside the program.

#include <cstdint>
#include <string>
#include <vector>

#include "app/drivers/videohub/VideohubBlockParser.hpp"

namespace zirido {

// The router as the protocol shows it: counts, labels by the program's label rule, routing and
// the operator's output locks.
struct HubState {
  bool present = false;  // a router is connected
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::vector<std::string> inputLabels;   // one per input
  std::vector<std::string> outputLabels;  // one per output
  std::vector<std::int32_t> routing;      // one per output: the 0-based input, -1 when unknown
  std::vector<bool> locked;               // one per output
  bool operator==(const HubState&) const = default;
};

// Who the server says it is in its device block.
struct HubIdentity {
  std::string modelName = "Tessaray Zirido";
  std::string friendlyName;
  std::string uniqueId;  // 12 hexadecimal digits
};

std::string renderPreamble();
std::string renderDevice(const HubState& state, const HubIdentity& identity);
std::string renderInputLabels(const HubState& state);
std::string renderOutputLabels(const HubState& state);
std::string renderRouting(const HubState& state);
std::string renderLocks(const HubState& state);
// What every client gets when it connects.
std::string renderDump(const HubState& state, const HubIdentity& identity);
// What clients that saw `before` must be told to see `after`: the changed lines under their
// block's header, or the device block and every table when the size or presence changed.
// Empty when nothing they can see changed.
std::string renderChanges(const HubState& before, const HubState& after, const HubIdentity& identity);

// A label as it may stand on one line of a block: no line breaks, no "$$" that a reader would
// cut it at.
std::string labelForWire(const std::string& label);

// What to do with one piece that a client sent.
struct HubReply {
  std::string text;                         // written back to that client at once
  std::vector<VideohubRoute> switches;      // to make, in order, after the reply went out
  std::vector<VideohubLabel> inputLabels;   // to store as the operator's labels
  std::vector<VideohubLabel> outputLabels;
  std::vector<std::string> refusals;        // one console line for each line not taken
};
HubReply answerPiece(const VideohubPiece& piece, const HubState& state, const HubIdentity& identity);

// What a client sends, cut into pieces as each blank line arrives, through the same block
// parser that reads a Videohub's own blocks (CR LF read like LF). A piece that is not UTF-8
// comes out as such and is refused; a piece that grows past the capacity without its blank
// line marks the intake as overflowed, and nothing more is taken from it.
class HubClientIntake {
 public:
  explicit HubClientIntake(std::size_t capacity) : parser_(capacity) {}
  struct Result {
    std::vector<VideohubPiece> pieces;
    bool overflowed = false;
  };
  Result take(std::string_view bytes);
  bool overflowed() const { return overflowed_; }

 private:
  VideohubBlockParser parser_;
  bool overflowed_ = false;
  // A CR that arrived alone between blocks: the start of a blank CR LF line whose LF is
  // still on its way, held so that it cannot start a piece.
  bool heldCarriageReturn_ = false;
};

inline constexpr const char* kAck = "ACK\n\n";
inline constexpr const char* kNak = "NAK\n\n";

}  // namespace zirido
