// libFuzzer target: Videohub blocks as the driver reads a router and as the server reads a
// client. The first byte picks the size of the pieces the stream arrives in; whatever the
// split, the parser must give what one whole read gives, every number it hands on must lie
// inside the tables, and the server's answer to each piece must be a whole answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/protocols/videohub/VideohubBlockParser.hpp"
#include "app/protocols/videohub/VideohubBlocks.hpp"
#include "app/server/videohub/VideohubServerProtocol.hpp"

namespace {

bool inTable(std::int32_t index) { return index >= 0 && index < 1024; }

void checkPiece(const zirido::VideohubPiece& piece) {
  for (const auto& label : piece.labels)
    if (!inTable(label.index)) std::abort();
  for (const auto& route : piece.routes)
    if (!inTable(route.output) || (route.input != -1 && !inTable(route.input))) std::abort();
  for (const auto& lock : piece.locks)
    if (!inTable(lock.output)) std::abort();
  for (const auto& take : piece.takeModes)
    if (!inTable(take.output)) std::abort();
}

bool samePiece(const zirido::VideohubPiece& a, const zirido::VideohubPiece& b) {
  return a.type == b.type && a.text == b.text && a.kind == b.kind && a.routes == b.routes &&
         a.labels == b.labels && a.locks == b.locks && a.device == b.device && a.takeMode == b.takeMode &&
         a.takeModes == b.takeModes && a.documented == b.documented;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = zirido::VideohubBlockParser::parse(stream);

  zirido::VideohubBlockParser parser;
  zirido::VideohubBurst split;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto burst = parser.feed(stream.substr(at, chunk));
    for (auto& piece : burst.pieces) split.pieces.push_back(std::move(piece));
  }
  for (auto& piece : parser.finish().pieces) split.pieces.push_back(std::move(piece));

  if (whole.pieces.size() != split.pieces.size()) std::abort();
  for (std::size_t i = 0; i < whole.pieces.size(); ++i) {
    checkPiece(whole.pieces[i]);
    if (!samePiece(whole.pieces[i], split.pieces[i])) std::abort();
  }

  // The server's side: a small router, the same bytes from a client.
  zirido::HubState state;
  state.present = true;
  state.inputs = 12;
  state.outputs = 8;
  state.inputLabels.assign(12, "In");
  state.outputLabels.assign(8, "Out");
  state.routing.assign(8, 0);
  state.locked.assign(8, false);
  const zirido::HubIdentity identity{"Tessaray Zirido", "Fuzz", "0123456789ab"};
  zirido::HubClientIntake intake(64 * 1024);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    for (const auto& piece : intake.take(stream.substr(at, chunk)).pieces) {
      const auto reply = zirido::answerPiece(piece, state, identity);
      // Every answer ends with the blank line that ends a block.
      if (!reply.text.empty() && !reply.text.ends_with("\n\n")) std::abort();
      for (const auto& route : reply.switches)
        if (route.output < 0 || route.output >= state.outputs || route.input < 0 || route.input >= state.inputs)
          std::abort();
      for (const auto& label : reply.inputLabels)
        if (label.index < 0 || label.index >= state.inputs) std::abort();
      for (const auto& label : reply.outputLabels)
        if (label.index < 0 || label.index >= state.outputs) std::abort();
    }
  }
  return 0;
}
