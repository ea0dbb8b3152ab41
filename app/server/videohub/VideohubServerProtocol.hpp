#pragma once
// The Videohub server's side of the protocol, without any I/O: what to do with a block that a
// client sent, and the intake that cuts a client's bytes into pieces. The blocks themselves
// are rendered and read in app/protocols/videohub.

#include <cstdint>
#include <string>
#include <vector>

#include "app/protocols/videohub/VideohubBlocks.hpp"

namespace zirido {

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


}  // namespace zirido
