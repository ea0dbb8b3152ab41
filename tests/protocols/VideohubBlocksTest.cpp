// Videohub blocks as the program writes them, read back through the one block parser that
// both the driver and the server use: whole, and split at every byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/protocols/videohub/VideohubBlockParser.hpp"
#include "app/protocols/videohub/VideohubBlocks.hpp"

namespace zirido {
namespace {

// A present hub with labels "In n" and "Out n". Output o takes input (o*7)%inputs; with 3 inputs
// output 1 takes 7%3 = 1. An output gets -1 only when there are no inputs. Outputs 1, 4, 7 and so
// on are locked.
HubState stateOf(std::int32_t inputs, std::int32_t outputs) {
  HubState s;
  s.present = true;
  s.inputs = inputs;
  s.outputs = outputs;
  for (std::int32_t i = 0; i < inputs; ++i) s.inputLabels.push_back("In " + std::to_string(i + 1));
  for (std::int32_t o = 0; o < outputs; ++o) {
    s.outputLabels.push_back("Out " + std::to_string(o + 1));
    s.routing.push_back(inputs > 0 ? (o * 7) % inputs : -1);
    s.locked.push_back(o % 3 == 1);
  }
  return s;
}

// What a reader learns from a stream of blocks: the state the blocks say.
HubState readBack(const std::vector<VideohubPiece>& pieces) {
  // A device block resizes every vector to its counts and clears them, so the blocks after it fill
  // them in. at() throws, failing the test, if a later block names an index past those counts.
  HubState s;
  for (const auto& piece : pieces) {
    switch (piece.kind) {
      case VideohubBlockKind::Device:
        s.present = piece.device.devicePresent.value_or(false);
        s.inputs = static_cast<std::int32_t>(piece.device.videoInputs.value_or(0));
        s.outputs = static_cast<std::int32_t>(piece.device.videoOutputs.value_or(0));
        s.inputLabels.assign(static_cast<std::size_t>(s.inputs), "");
        s.outputLabels.assign(static_cast<std::size_t>(s.outputs), "");
        s.routing.assign(static_cast<std::size_t>(s.outputs), -1);
        s.locked.assign(static_cast<std::size_t>(s.outputs), false);
        break;
      case VideohubBlockKind::InputLabels:
        for (const auto& l : piece.labels) s.inputLabels.at(static_cast<std::size_t>(l.index)) = l.text;
        break;
      case VideohubBlockKind::OutputLabels:
        for (const auto& l : piece.labels) s.outputLabels.at(static_cast<std::size_t>(l.index)) = l.text;
        break;
      case VideohubBlockKind::VideoOutputRouting:
        for (const auto& r : piece.routes) s.routing.at(static_cast<std::size_t>(r.output)) = r.input;
        break;
      case VideohubBlockKind::VideoOutputLocks:
        // Both LockedByUs and LockedByOther read back as locked, matching the bool in HubState.
        for (const auto& l : piece.locks) s.locked.at(static_cast<std::size_t>(l.output)) = l.state != VideohubLockState::Unlocked;
        break;
      default:
        break;
    }
  }
  return s;
}

// Two reads at the split point, then finish, gathering every piece.
std::vector<VideohubPiece> feedSplit(const std::string& bytes, std::size_t at) {
  VideohubBlockParser parser;
  auto pieces = parser.feed(std::string_view(bytes).substr(0, at)).pieces;
  for (auto& piece : parser.feed(std::string_view(bytes).substr(at)).pieces) pieces.push_back(std::move(piece));
  for (auto& piece : parser.finish().pieces) pieces.push_back(std::move(piece));
  return pieces;
}

TEST(VideohubBlocks, EveryDumpReadsBackAsItsStateAtEverySplit) {
  const std::vector<HubState> states = {stateOf(0, 0), stateOf(1, 1), stateOf(3, 2), stateOf(12, 7),
                                        stateOf(40, 40)};
  for (const HubState& state : states) {
    const std::string dump = renderDump(state, {"Tessaray Zirido", "rack", "0123456789AB"});
    EXPECT_EQ(readBack(VideohubBlockParser::parse(dump).pieces), state) << dump;
    // Splits cost time on the large dump: every byte of the small ones, every 7th of the rest.
    const std::size_t step = dump.size() > 2000 ? 7 : 1;
    for (std::size_t at = 0; at <= dump.size(); at += step) {
      // ASSERT stops at the first failing split instead of reporting every later one.
      ASSERT_EQ(readBack(feedSplit(dump, at)), state) << "split at " << at;
    }
  }
}

TEST(VideohubBlocks, PushedChangesBringAReaderFromBeforeToAfter) {
  struct Row {
    const char* name;
    void (*change)(HubState&);
  };
  const std::vector<Row> rows = {
      {"routing", [](HubState& s) { s.routing[1] = 0; }},
      {"input label", [](HubState& s) { s.inputLabels[2] = "VT 2"; }},
      {"output label", [](HubState& s) { s.outputLabels[0] = "Main"; }},
      {"lock", [](HubState& s) { s.locked[0] = true; }},
      {"size", [](HubState& s) { s = stateOf(4, 5); }},
      {"presence", [](HubState& s) { s.present = false; }},
  };
  // Captureless lambdas convert to the plain function pointers held in each Row.
  const HubIdentity identity{"Tessaray Zirido", "", "0123456789AB"};
  for (const Row& row : rows) {
    const HubState before = stateOf(3, 3);
    HubState after = before;
    row.change(after);
    // The changes are replayed on top of the dump. For the size row to pass, the changes must
    // carry a device block, because only a device block resizes the vectors that readBack fills.
    auto pieces = VideohubBlockParser::parse(renderDump(before, identity)).pieces;
    for (auto& piece : VideohubBlockParser::parse(renderChanges(before, after, identity)).pieces) {
      pieces.push_back(std::move(piece));
    }
    EXPECT_EQ(readBack(pieces), after) << row.name;
  }
}

TEST(VideohubBlocks, SwitchRequestsReadBackAsTheirRoutes) {
  struct Row {
    std::vector<VideohubRoute> routes;
    bool monitoring;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {{{3, 5}}, false, "VIDEO OUTPUT ROUTING:\n3 5\n\n"},
      {{{0, 0}, {1023, 1023}}, false, "VIDEO OUTPUT ROUTING:\n0 0\n1023 1023\n\n"},
      {{{2, 9}}, true, "VIDEO MONITORING OUTPUT ROUTING:\n2 9\n\n"},
  };
  for (const Row& row : rows) {
    // The request must match the exact bytes, and those bytes must parse back as the same routes
    // and kind.
    EXPECT_EQ(renderRouteRequest(row.routes, row.monitoring), row.bytes);
    const auto pieces = VideohubBlockParser::parse(row.bytes).pieces;
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, row.monitoring ? VideohubBlockKind::VideoMonitoringOutputRouting
                                             : VideohubBlockKind::VideoOutputRouting);
    EXPECT_EQ(pieces[0].routes, row.routes);
  }
}

TEST(VideohubBlocks, LabelsAreMadeSafeForOneLine) {
  // Each line-end byte becomes a space, so CR LF gives two spaces, and each "$$" pair becomes "$ "
  // ("$$$" gives "$ $"), since the parser ends a label at "$$".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Cam 1", "Cam 1"},         {"two\nlines", "two lines"}, {"cr\r\nlf", "cr  lf"},
      {"cost $$5", "cost $ 5"},   {"$$$$", "$ $ "},           {"$$$", "$ $"},
      {"", ""},                   {"Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const auto& [label, wire] : rows) {
    EXPECT_EQ(labelForWire(label), wire) << label;
    // Whatever the label, the reader gets one label line back, never cut short or split.
    HubState s = stateOf(1, 0);
    s.inputLabels = {label};
    const auto pieces = VideohubBlockParser::parse(renderInputLabels(s)).pieces;
    ASSERT_EQ(pieces.size(), 1u) << label;
    EXPECT_EQ(pieces[0].labels, (std::vector<VideohubLabel>{{0, wire}})) << label;
  }
}


TEST(VideohubBlocks, TheEndOfThePreludeIsAnEmptyDocumentedBlock) {
  const std::string bytes = renderEndPrelude();
  EXPECT_EQ(bytes, "END PRELUDE:\n\n");
  const auto pieces = VideohubBlockParser::parse(renderDump(stateOf(2, 2), {}) + bytes).pieces;
  // The dump of a 2x2 state gives six pieces here, so the end block is the seventh and last.
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces.back().type, VideohubPiece::Type::Block);
  EXPECT_TRUE(pieces.back().documented);
  EXPECT_EQ(videohubBlockName(pieces.back().text), "END PRELUDE:");
}

}  // namespace
}  // namespace zirido
