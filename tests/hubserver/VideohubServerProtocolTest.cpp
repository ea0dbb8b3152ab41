// The router as Videohub blocks, and the answers to what clients send, without sockets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/server/videohub/VideohubServerProtocol.hpp"

namespace zirido {
namespace {

HubState state3x2() {
  HubState s;
  s.present = true;
  s.inputs = 3;
  s.outputs = 2;
  s.inputLabels = {"Cam 1", "Cam 2", "VT"};
  s.outputLabels = {"PGM", "PVW"};
  s.routing = {2, 0};
  s.locked = {false, true};
  return s;
}

HubIdentity identity() { return {"Tessaray Zirido", "rack", "0123456789AB"}; }

// What a client's bytes come to, through the same intake as the server's.
std::vector<VideohubPiece> piecesOf(const std::string& bytes) {
  HubClientIntake intake(64 * 1024);
  return intake.take(bytes).pieces;
}

HubReply answerTo(const std::string& bytes, const HubState& state = state3x2()) {
  const auto pieces = piecesOf(bytes);
  EXPECT_EQ(pieces.size(), 1u) << bytes;
  if (pieces.empty()) return {};
  return answerPiece(pieces.front(), state, identity());
}

TEST(VideohubServerProtocol, TheDumpIsWhatTheDriverSideReadsBack) {
  const std::string dump = renderDump(state3x2(), identity());
  EXPECT_EQ(dump,
            "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
            "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Tessaray Zirido\nFriendly name: rack\n"
            "Unique ID: 0123456789AB\nVideo inputs: 3\nVideo processing units: 0\nVideo outputs: 2\n"
            "Video monitoring outputs: 0\nSerial ports: 0\n\n"
            "INPUT LABELS:\n0 Cam 1\n1 Cam 2\n2 VT\n\n"
            "OUTPUT LABELS:\n0 PGM\n1 PVW\n\n"
            "VIDEO OUTPUT ROUTING:\n0 2\n1 0\n\n"
            "VIDEO OUTPUT LOCKS:\n0 U\n1 L\n\n");
  // One parser for both directions: the dump parses into what it was rendered from.
  const auto burst = VideohubBlockParser::parse(dump);
  ASSERT_EQ(burst.pieces.size(), 6u);
  EXPECT_EQ(burst.pieces[1].device.videoInputs, 3);
  EXPECT_EQ(burst.pieces[1].device.videoOutputs, 2);
  EXPECT_EQ(burst.pieces[1].device.devicePresent, true);
  EXPECT_EQ(burst.pieces[2].labels, (std::vector<VideohubLabel>{{0, "Cam 1"}, {1, "Cam 2"}, {2, "VT"}}));
  EXPECT_EQ(burst.pieces[4].routes, (std::vector<VideohubRoute>{{0, 2}, {1, 0}}));
}

TEST(VideohubServerProtocol, LabelsThatWouldBreakTheBlockAreMadeSafe) {
  HubState s = state3x2();
  s.inputLabels = {"two\nlines", "cost $$5", "cr\r"};
  s.outputs = 3;
  s.outputLabels.push_back("AUX");
  s.routing = {-1, 7, 3};  // unknown, an input far beyond the router, and the first one beyond it
  const std::string labels = renderInputLabels(s);
  EXPECT_EQ(labels, "INPUT LABELS:\n0 two lines\n1 cost $ 5\n2 cr \n\n");
  // An output without a known input has no routing line at all.
  EXPECT_EQ(renderRouting(s), "VIDEO OUTPUT ROUTING:\n\n");
  const auto burst = VideohubBlockParser::parse(labels);
  ASSERT_EQ(burst.pieces.size(), 1u);
  EXPECT_EQ(burst.pieces[0].labels.size(), 3u);
}

TEST(VideohubServerProtocol, OnlyWhatChangedIsPushed) {
  const HubState before = state3x2();
  struct Row {
    const char* name;
    void (*change)(HubState&);
    std::string pushed;
  };
  const std::vector<Row> rows = {
      {"nothing", [](HubState&) {}, ""},
      {"one route", [](HubState& s) { s.routing[1] = 1; }, "VIDEO OUTPUT ROUTING:\n1 1\n\n"},
      {"an input label", [](HubState& s) { s.inputLabels[2] = "Graphics"; }, "INPUT LABELS:\n2 Graphics\n\n"},
      {"an output label", [](HubState& s) { s.outputLabels[0] = ""; }, "OUTPUT LABELS:\n0 \n\n"},
      {"a lock", [](HubState& s) { s.locked[1] = false; }, "VIDEO OUTPUT LOCKS:\n1 U\n\n"},
      {"route and lock",
       [](HubState& s) {
         s.routing[0] = 0;
         s.locked[0] = true;
       },
       "VIDEO OUTPUT ROUTING:\n0 0\n\nVIDEO OUTPUT LOCKS:\n0 L\n\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HubState after = before;
    row.change(after);
    EXPECT_EQ(renderChanges(before, after, identity()), row.pushed);
  }
}

TEST(VideohubServerProtocol, ANewSizeOrPresencePushesTheDeviceAndEveryTable) {
  HubState after = state3x2();
  after.outputs = 1;
  after.outputLabels.pop_back();
  after.routing.pop_back();
  after.locked.pop_back();
  const std::string pushed = renderChanges(state3x2(), after, identity());
  EXPECT_TRUE(pushed.starts_with("VIDEOHUB DEVICE:\nDevice present: true\n")) << pushed;
  EXPECT_NE(pushed.find("Video outputs: 1\n"), std::string::npos);
  EXPECT_NE(pushed.find("OUTPUT LABELS:\n0 PGM\n\n"), std::string::npos);
  EXPECT_TRUE(pushed.ends_with("VIDEO OUTPUT LOCKS:\n0 U\n\n")) << pushed;

  HubState gone = state3x2();
  gone.present = false;
  EXPECT_TRUE(renderChanges(state3x2(), gone, identity()).starts_with("VIDEOHUB DEVICE:\nDevice present: false\n"));
}

TEST(VideohubServerProtocol, AnswersEachKindOfRequest) {
  struct Row {
    const char* name;
    std::string request;
    std::string reply;
    std::vector<VideohubRoute> switches;
    std::vector<VideohubLabel> inputLabels;
    std::vector<VideohubLabel> outputLabels;
  };
  const std::vector<Row> rows = {
      {"ping", "PING:\n\n", "ACK\n\n", {}, {}, {}},
      {"switch", "VIDEO OUTPUT ROUTING:\n0 1\n\n", "ACK\n\n", {{0, 1}}, {}, {}},
      {"switch with extra spaces", "VIDEO OUTPUT ROUTING:\n 0   2 \n\n", "ACK\n\n", {{0, 2}}, {}, {}},
      {"locked output", "VIDEO OUTPUT ROUTING:\n1 1\n\n", "NAK\n\n", {}, {}, {}},
      {"locked among free ones", "VIDEO OUTPUT ROUTING:\n1 1\n0 0\n\n", "ACK\n\n", {{0, 0}}, {}, {}},
      {"output beyond the router", "VIDEO OUTPUT ROUTING:\n2 0\n\n", "NAK\n\n", {}, {}, {}},
      {"output beyond any router", "VIDEO OUTPUT ROUTING:\n99999999999 0\n\n", "NAK\n\n", {}, {}, {}},
      {"input beyond the router", "VIDEO OUTPUT ROUTING:\n0 3\n\n", "NAK\n\n", {}, {}, {}},
      {"negative input", "VIDEO OUTPUT ROUTING:\n0 -1\n\n", "NAK\n\n", {}, {}, {}},
      {"one number", "VIDEO OUTPUT ROUTING:\n0\n\n", "NAK\n\n", {}, {}, {}},
      {"words", "VIDEO OUTPUT ROUTING:\nzero one\n\n", "NAK\n\n", {}, {}, {}},
      {"routing asked for", "VIDEO OUTPUT ROUTING:\n\n", "ACK\n\nVIDEO OUTPUT ROUTING:\n0 2\n1 0\n\n", {}, {}, {}},
      {"input label", "INPUT LABELS:\n1 Studio B\n\n", "ACK\n\n", {}, {{1, "Studio B"}}, {}},
      {"empty output label", "OUTPUT LABELS:\n1 \n\n", "ACK\n\n", {}, {}, {{1, ""}}},
      {"label beyond the router", "OUTPUT LABELS:\n2 X\n\n", "NAK\n\n", {}, {}, {}},
      {"label too long", "INPUT LABELS:\n0 " + std::string(300, 'x') + "\n\n", "NAK\n\n", {}, {}, {}},
      {"labels asked for", "OUTPUT LABELS:\n\n", "ACK\n\nOUTPUT LABELS:\n0 PGM\n1 PVW\n\n", {}, {}, {}},
      {"locks asked for", "VIDEO OUTPUT LOCKS:\n\n", "ACK\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 L\n\n", {}, {}, {}},
      {"a lock from a client", "VIDEO OUTPUT LOCKS:\n0 O\n\n", "NAK\n\n", {}, {}, {}},
      {"device asked for", "VIDEOHUB DEVICE:\n\n", "ACK\n\n" + renderDevice(state3x2(), identity()), {}, {}, {}},
      {"preamble asked for", "PROTOCOL PREAMBLE:\n\n", "ACK\n\nPROTOCOL PREAMBLE:\nVersion: 2.8\n\n", {}, {}, {}},
      {"monitoring", "VIDEO MONITORING OUTPUT ROUTING:\n0 0\n\n", "NAK\n\n", {}, {}, {}},
      {"unknown block", "TAKE MODE:\n0 true\n\n", "NAK\n\n", {}, {}, {}},
      {"short garbage", "xyzzy\n\n", "NAK\n\n", {}, {}, {}},
      {"not UTF-8", "INPUT LABELS:\n0 \xff\xfe\n\n", "NAK\n\n", {}, {}, {}},
      {"CR LF lines", "VIDEO OUTPUT ROUTING:\r\n0 1\r\n\r\n", "ACK\n\n", {{0, 1}}, {}, {}},
      {"output with a sign", "VIDEO OUTPUT ROUTING:\n+0 1\n\n", "NAK\n\n", {}, {}, {}},
      {"output with a leading zero", "VIDEO OUTPUT ROUTING:\n00 1\n\n", "NAK\n\n", {}, {}, {}},
      {"input with a leading zero", "VIDEO OUTPUT ROUTING:\n0 01\n\n", "NAK\n\n", {}, {}, {}},
      {"a bad line spoils the block", "VIDEO OUTPUT ROUTING:\n0 1\n1x 0\n\n", "NAK\n\n", {}, {}, {}},
      {"label index with a sign", "INPUT LABELS:\n+1 X\n\n", "NAK\n\n", {}, {}, {}},
      {"label index with a leading zero", "OUTPUT LABELS:\n01 X\n\n", "NAK\n\n", {}, {}, {}},
      {"label with a control character", "INPUT LABELS:\n1 A\x01" "B\n\n", "NAK\n\n", {}, {}, {}},
      {"label with NUL", std::string("INPUT LABELS:\n1 A\0B\n\n", 21), "NAK\n\n", {}, {}, {}},
      {"label with DEL", "INPUT LABELS:\n1 A\x7f\n\n", "NAK\n\n", {}, {}, {}},
      {"label with a tab", "INPUT LABELS:\n1 A\tB\n\n", "ACK\n\n", {}, {{1, "A\tB"}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HubReply reply = answerTo(row.request);
    EXPECT_EQ(reply.text, row.reply);
    EXPECT_EQ(reply.switches, row.switches);
    EXPECT_EQ(reply.inputLabels, row.inputLabels);
    EXPECT_EQ(reply.outputLabels, row.outputLabels);
  }
}

TEST(VideohubServerProtocol, NothingIsSwitchedOnARouterWithoutInputsOrOutputs) {
  const HubState none;
  EXPECT_EQ(answerTo("VIDEO OUTPUT ROUTING:\n0 0\n\n", none).text, "NAK\n\n");
  EXPECT_EQ(answerTo("INPUT LABELS:\n0 A\n\n", none).text, "NAK\n\n");
}

TEST(VideohubServerProtocol, IntakeGivesTheSamePiecesAtEverySplit) {
  // Blank lines between blocks, bare or CR LF as terminals send them, start no piece.
  const std::string bytes = "PING:\n\n\n\r\nVIDEO OUTPUT ROUTING:\n0 1\n1 2\n\nINPUT LABELS:\n0 Cäm\n\n";
  const auto whole = piecesOf(bytes);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].text, "PING:");
  EXPECT_EQ(whole[1].routes, (std::vector<VideohubRoute>{{0, 1}, {1, 2}}));
  EXPECT_EQ(whole[2].labels, (std::vector<VideohubLabel>{{0, "Cäm"}}));
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    HubClientIntake intake(64 * 1024);
    auto pieces = intake.take(bytes.substr(0, cut)).pieces;
    for (auto& piece : intake.take(bytes.substr(cut)).pieces) pieces.push_back(std::move(piece));
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].text, whole[i].text);
      EXPECT_EQ(pieces[i].routes, whole[i].routes);
      EXPECT_EQ(pieces[i].labels, whole[i].labels);
    }
  }
}

TEST(VideohubServerProtocol, IntakeStopsAtItsCapacity) {
  HubClientIntake intake(1024);
  EXPECT_FALSE(intake.take("VIDEO OUTPUT ROUTING:\n").overflowed);
  const auto result = intake.take(std::string(2000, '1'));
  EXPECT_TRUE(result.overflowed);
  EXPECT_TRUE(result.pieces.empty());
  // Nothing after that is taken, not even a block that ends well.
  const auto later = intake.take("\n\nPING:\n\n");
  EXPECT_TRUE(later.overflowed);
  EXPECT_TRUE(later.pieces.empty());
}

}  // namespace
}  // namespace zirido
