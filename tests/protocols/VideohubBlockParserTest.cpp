// The Videohub block parser on tables of bytes: every sample is fed whole, then split in two
// at every byte position, then one byte at a time, and must read the same each way; every
// sample again with CR LF line ends must read as with LF.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/protocols/videohub/VideohubBlockParser.hpp"

namespace zirido {
namespace {

using Kind = VideohubBlockKind;
using Type = VideohubPiece::Type;

// What a test expects of one piece.
struct Expected {
  // expectPieces compares every field, so fields left at their defaults are checked too: an
  // expected answer also needs kind Unknown, an empty device and no labels, routes or locks.
  Type type;
  Kind kind = Kind::Unknown;
  VideohubDeviceInfo device{};
  std::vector<VideohubLabel> labels{};
  std::vector<VideohubRoute> routes{};
  std::vector<VideohubLock> locks{};
};

// Each helper fills the aggregate in field order, so every field after the last one given keeps
// its default; labels, routes and locks pass empty braces for the fields that come before their
// own.
Expected answer() { return {Type::Answer}; }
Expected notText() { return {Type::NotText}; }
Expected block(Kind kind) { return {Type::Block, kind}; }
Expected device(VideohubDeviceInfo info) { return {Type::Block, Kind::Device, info}; }
Expected labels(Kind kind, std::vector<VideohubLabel> l) { return {Type::Block, kind, {}, std::move(l)}; }
Expected routes(Kind kind, std::vector<VideohubRoute> r) { return {Type::Block, kind, {}, {}, std::move(r)}; }
Expected locks(Kind kind, std::vector<VideohubLock> l) { return {Type::Block, kind, {}, {}, {}, std::move(l)}; }
// Short names keep the lock rows readable; in the samples the letters U, O and L read as these
// three states in this order, and only an exact capital letter after the number counts.
constexpr auto kU = VideohubLockState::Unlocked;
constexpr auto kO = VideohubLockState::LockedByUs;
constexpr auto kL = VideohubLockState::LockedByOther;

// One sample: name labels failures, bytes are fed to the parser, and pieces lists what must come
// out, in order, after finish.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<Expected> pieces;
};

// The table is built once on the first call and returned by reference, so the string_views that
// the tests cut from its bytes stay valid for the whole run.
const std::vector<Case>& cases() {
  // From the rows, a piece's size decides its type: up to two characters gives nothing (OK), ten
  // UTF-16 units is still an answer, and eleven is a block, so "1023 0" after a blank line is an
  // answer. A third line feed after a blank line opens the next piece, so that piece's header is
  // empty and its block is Unknown.
  static const std::vector<Case> table = {
      {"device block",
       "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Smart Videohub\nVideo inputs: 40\nVideo outputs: 40\n"
       "Video monitoring outputs: 0\n\n",
       {device({40, 40, 0, true})}},
      {"device needs update",
       "VIDEOHUB DEVICE:\nDevice present: needs_update\n\n",
       {device({std::nullopt, std::nullopt, std::nullopt, false})}},
      {"device value holding colon-space is ignored",
       "VIDEOHUB DEVICE:\nVideo inputs: 12: 3\nDevice present: true: yes\nVideo outputs: 8\n\n",
       {device({std::nullopt, 8, std::nullopt, std::nullopt})}},
      {"device values: no number, spaces, sign, case",
       "VIDEOHUB DEVICE:\nVideo inputs: many\nVideo outputs:  16 SDI\nVideo monitoring outputs: -2\n"
       "Device present: True\nVideo inputs:12\n\n",
       {device({0, 16, -2, false})}},
      {"device huge number saturates",
       "VIDEOHUB DEVICE:\nVideo inputs: 999999999999999999999999\n\n",
       {device({INT64_MAX, std::nullopt, std::nullopt, std::nullopt})}},
      {"answer only", "ACK\n\n", {answer()}},
      {"answers and blank lines", "\n\nNAK\n\n\n\nACK\n\n", {answer(), answer()}},
      {"two-character piece says nothing", "OK\n\n", {}},
      {"output labels with $$ and trailing space",
       "OUTPUT LABELS:\n0 Program$$x\n1   Preview \n\n",
       {labels(Kind::OutputLabels, {{0, "Program"}, {1, "Preview "}})}},
      {"input labels in UTF-8",
       "INPUT LABELS:\n0 Kamera S\xc3\xbc" "d\n2 \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9\n3 \xf0\x9f\x8e\xa5 Cam\n\n",
       {labels(Kind::InputLabels,
               {{0, "Kamera S\xc3\xbc" "d"}, {2, "\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9"}, {3, "\xf0\x9f\x8e\xa5 Cam"}})}},
      {"label lines without text, without number, out of range",
       "MONITORING OUTPUT LABELS:\n3\n4 $$gone\nabc\n-1 minus\n1024 past\n1023 last\n\n",
       {labels(Kind::MonitoringOutputLabels, {{3, ""}, {4, ""}, {1023, "last"}})}},
      {"routing: pair, one number",
       "VIDEO OUTPUT ROUTING:\n3 7\n4\n\n",
       {routes(Kind::VideoOutputRouting, {{3, 7}, {4, -1}})}},
      {"routing: numbers outside the table",
       "VIDEO OUTPUT ROUTING:\n1024 1\n-1 2\n99999999999999999999 3\n5 99999999999\n6 -3\nx 1\n\n1023 0\n\n",
       {routes(Kind::VideoOutputRouting, {{5, -1}, {6, -1}}), answer()}},
      {"monitoring routing is not output routing",
       "VIDEO MONITORING OUTPUT ROUTING:\n0 3\n1 2\n\n",
       {routes(Kind::VideoMonitoringOutputRouting, {{0, 3}, {1, 2}})}},
      {"header only", "VIDEO OUTPUT ROUTING:\n\n", {routes(Kind::VideoOutputRouting, {})}},
      {"locks and unknown blocks",
       "PROTOCOL PREAMBLE:\nVersion: 2.8\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 L\n\nMONITORING OUTPUT LOCKS:\n0 U\n\n"
       "NETWORK INTERFACE 0:\nMAC Address: 7c:2e:0d:0a:51:50\n\nEND PRELUDE:\n\n",
       {block(Kind::Unknown), locks(Kind::VideoOutputLocks, {{0, kU}, {1, kL}}),
        locks(Kind::MonitoringOutputLocks, {{0, kU}}), block(Kind::Unknown), block(Kind::Unknown)}},
      {"each lock letter, and lines that say no lock",
       "VIDEO OUTPUT LOCKS:\n0 U\n1 O\n2 L\n3 X\n4\n1024 L\n-1 L\n5   L  \n6 LL\n7 l\n\n",
       {locks(Kind::VideoOutputLocks, {{0, kU}, {1, kO}, {2, kL}, {5, kL}})}},
      {"block cut by a pause: first part",
       "VIDEO OUTPUT ROUTING:\n0 1\n1 ",
       {routes(Kind::VideoOutputRouting, {{0, 1}, {1, -1}})}},
      {"block cut by a pause: rest, long", "4 4\n5 5\n6 6\n7 7\n\n", {block(Kind::Unknown)}},
      {"block cut by a pause: rest, short", "6 2\n\n", {answer()}},
      // Pieces are measured in UTF-16 units: ten two-byte letters are an answer, five
      // four-byte emoji and a letter (eleven units) are a block.
      {"ten umlauts are an answer",
       "\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\n\n",
       {answer()}},
      {"eleven UTF-16 units are a block",
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80x\n\n",
       {block(Kind::Unknown)}},
      {"three blank lines leave a line feed at the next block",
       "ACK\n\n\nVIDEO OUTPUT ROUTING:\n1 1\n\n",
       {answer(), block(Kind::Unknown)}},
      {"invalid byte", "VIDEO OUTPUT ROUTING:\n1 2\n\xff\n\n", {notText()}},
      {"overlong form", "INPUT LABELS:\n0 \xc0\xaf\n\n", {notText()}},
      {"surrogate", "INPUT LABELS:\n0 \xed\xa0\x80\n\n", {notText()}},
      {"above U+10FFFF", "INPUT LABELS:\n0 \xf4\x90\x80\x80\n\n", {notText()}},
      {"sequence cut at the end", "INPUT LABELS:\n0 \xe2\x82", {notText()}},
      {"lone continuation byte", "ACK\x80\n\n", {notText()}},
      {"a broken piece costs only itself",
       "VIDEOHUB DEVICE:\nVideo inputs: 4\n\nINPUT LABELS:\n0 \xff\n\nVIDEO OUTPUT ROUTING:\n0 1\n\n",
       {device({4, std::nullopt, std::nullopt, std::nullopt}), notText(), routes(Kind::VideoOutputRouting, {{0, 1}})}},
      {"empty stream", "", {}},
  };
  // The rows also pin field rules: Device present is only lowercase true, Video inputs: many reads
  // 0, a later Video inputs:12 without a space leaves that 0, and a number too big saturates; "$$"
  // ends a label, indexes run 0 to 1023, and a route with a bad input keeps its output with -1.
  return table;
}

// Everything a parser gives for `parts` fed one after the other, then finished.
std::vector<VideohubPiece> feedAll(VideohubBlockParser& parser, const std::vector<std::string_view>& parts) {
  std::vector<VideohubPiece> pieces;
  // Only the pieces are collected; each burst's overflow flag and dropped-byte count are ignored
  // here.
  auto add = [&](VideohubBurst burst) {
    for (auto& piece : burst.pieces) pieces.push_back(std::move(piece));
  };
  for (std::string_view part : parts) add(parser.feed(part));
  // finish releases a piece still waiting for its blank line, as in the cut-by-a-pause and
  // cut-sequence samples, and leaves the parser ready to start from nothing.
  add(parser.finish());
  return pieces;
}

void expectPieces(const Case& c, const std::vector<VideohubPiece>& pieces, const std::string& how) {
  // Every failure below names the sample and the way it was fed, such as "cut at 5".
  SCOPED_TRACE(std::string(c.name) + " / " + how);
  // ASSERT stops this sample on a count mismatch, so the indexing below never runs past either
  // vector.
  ASSERT_EQ(pieces.size(), c.pieces.size());
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const VideohubPiece& got = pieces[i];
    const Expected& want = c.pieces[i];
    EXPECT_EQ(got.type, want.type) << "piece " << i << ": " << got.text;
    EXPECT_EQ(got.kind, want.kind) << "piece " << i << ": " << got.text;
    EXPECT_EQ(got.device, want.device) << "piece " << i;
    EXPECT_EQ(got.labels, want.labels) << "piece " << i;
    EXPECT_EQ(got.routes, want.routes) << "piece " << i;
    EXPECT_EQ(got.locks, want.locks) << "piece " << i;
    // A carriage return just before a line feed must never reach a piece's text, whichever way the
    // line ends were written.
    EXPECT_EQ(got.text.find('\r'), std::string::npos) << "piece " << i;
  }
}

// The same text with line ends written as CR LF: every one, or every other one.
std::string withCrLf(const std::string& text, bool everyOther = false) {
  std::string out;
  bool crlf = true;
  for (char c : text) {
    if (c == '\n') {
      if (crlf) out += '\r';
      // With everyOther false this stays true, so every line feed gets a CR; with it true it flips
      // at each line feed: "A\n\nB\n" becomes "A\r\n\nB\r\n".
      crlf = !everyOther || !crlf;
    }
    out += c;
  }
  return out;
}

// A fresh parser per sample, fed the whole sample in one read.
TEST(VideohubBlockParser, EachSampleFedWhole) {
  for (const Case& c : cases()) {
    VideohubBlockParser parser;
    expectPieces(c, feedAll(parser, {c.bytes}), "whole");
  }
}

TEST(VideohubBlockParser, EachSampleSplitAtEveryByte) {
  for (const Case& c : cases()) {
    // cut runs from 0 to size inclusive, so an empty first read and an empty second read are both
    // tried, and neither may change the result.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      VideohubBlockParser parser;
      const std::string_view bytes(c.bytes);
      expectPieces(c, feedAll(parser, {bytes.substr(0, cut), bytes.substr(cut)}), "cut at " + std::to_string(cut));
    }
  }
}

// Relies on finish leaving nothing behind: a sample that ends mid-piece, such as the cut UTF-8
// sequence, would otherwise leak into the next sample.
TEST(VideohubBlockParser, EachSampleByteByByteOnOneParser) {
  // One parser for all samples: after finish, each starts from nothing.
  VideohubBlockParser parser;
  for (const Case& c : cases()) {
    std::vector<std::string_view> bytes;
    // One-byte views into the static table, so a multibyte character or a blank line is always
    // spread over several feeds.
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    expectPieces(c, feedAll(parser, bytes), "byte by byte");
  }
}

TEST(VideohubBlockParser, EachSampleWithCrLfReadsAsWithLf) {
  for (const Case& c : cases()) {
    // false writes CR LF at every line end; true writes it at every other one, so LF and CR LF
    // endings mix within a single piece.
    for (const bool everyOther : {false, true}) {
      const std::string bytes = withCrLf(c.bytes, everyOther);
      const std::string how = everyOther ? "mixed line ends" : "CR LF";
      VideohubBlockParser whole;
      expectPieces(c, feedAll(whole, {bytes}), how);
      // A read that ends between CR and LF among them.
      for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        VideohubBlockParser parser;
        const std::string_view view(bytes);
        expectPieces(c, feedAll(parser, {view.substr(0, cut), view.substr(cut)}), how + " cut at " + std::to_string(cut));
      }
    }
  }
}

TEST(VideohubBlockParser, PieceTextIsKeptForTheConsole) {
  // The same stream with LF and with CR LF must give the same texts: the closing blank line is
  // left out, and inner line ends come out as LF.
  for (const std::string& bytes : {std::string("ACK\n\nVIDEO OUTPUT ROUTING:\n5 2\n\n"),
                                   std::string("ACK\r\n\r\nVIDEO OUTPUT ROUTING:\r\n5 2\r\n\r\n")}) {
    const auto burst = VideohubBlockParser::parse(bytes);
    ASSERT_EQ(burst.pieces.size(), 2u);
    EXPECT_EQ(burst.pieces[0].text, "ACK");
    EXPECT_EQ(burst.pieces[1].text, "VIDEO OUTPUT ROUTING:\n5 2");
  }
}

TEST(VideohubBlockParser, CarriageReturnsNotBeforeALineFeedStay) {
  VideohubBlockParser parser;
  // In "A\rB\r\r\n" only the CR just before the line feed goes, leaving "A\rB\r"; "1 C\r" ends its
  // read on a CR and the next read begins "\r\n", so the LF after the second CR removes only that
  // one.
  const auto pieces = feedAll(parser, {"INPUT LABELS:\r\n0 A\rB\r\r\n1 C\r", "\r\n\r\n", "ACK\r"});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].labels, (std::vector<VideohubLabel>{{0, "A\rB\r"}, {1, "C\r"}}));
  // The last carriage return had no line feed after it when the line went quiet.
  EXPECT_EQ(pieces[1].text, "ACK\r");
}

TEST(VideohubBlockParser, EveryPieceComesAsItsBlankLineArrives) {
  struct Step {
    std::string bytes;
    std::vector<std::string> pieces;  // texts of the pieces this feed completes
    std::size_t tail;                 // bytes then waiting for their blank line
  };
  // Tails trace the count: 21 header bytes plus LF make 22, and "5 2\n" adds 4 to give 26. "INPUT
  // LA" leaves 8; the next read adds "BELS:" (5), a CR LF counted as one byte, "0 Caf" (5) and two
  // bytes, giving 21. A held CR counts until its follower is seen: one byte plus the CR make 23.
  const std::vector<Step> steps = {
      {"VIDEO OUTPUT ROUTING:\n", {}, 22},
      {"5 2\n", {}, 26},
      {"\n", {"VIDEO OUTPUT ROUTING:\n5 2"}, 0},
      {"ACK\n\nVIDEO OUTPUT ROUTING:\n1 1\n\nINPUT LA", {"ACK", "VIDEO OUTPUT ROUTING:\n1 1"}, 8},
      {"BELS:\r\n0 Caf\xe2\x82", {}, 21},
      {"\xac\r", {}, 23},
      {"\n\r\n", {"INPUT LABELS:\n0 Caf\xe2\x82\xac"}, 0},
  };
  VideohubBlockParser parser;
  for (const Step& step : steps) {
    const auto burst = parser.feed(step.bytes);
    std::vector<std::string> texts;
    for (const auto& piece : burst.pieces) texts.push_back(piece.text);
    EXPECT_EQ(texts, step.pieces) << step.bytes;
    EXPECT_EQ(parser.tailSize(), step.tail) << step.bytes;
  }
  // The last step ended on its blank line, so nothing is pending at finish.
  EXPECT_TRUE(parser.finish().pieces.empty());
}

TEST(VideohubBlockParser, OverLongPieceIsDroppedUpToItsBlankLineAndNothingCompleteIsLost) {
  // The 64-byte limit only applies to bytes left waiting between reads.
  VideohubBlockParser parser(64);
  // A complete block is never too long, however big: it arrived whole.
  std::string labels = "INPUT LABELS:\n";
  for (int i = 0; i < 40; ++i) labels += std::to_string(i) + " Camera " + std::to_string(i + 1) + "\n";
  // The label block is far longer than 64 bytes, but its blank line comes in the same read, so it
  // completes without ever waiting.
  auto burst = parser.feed(labels + "\n");
  ASSERT_EQ(burst.pieces.size(), 1u);
  EXPECT_EQ(burst.pieces[0].labels.size(), 40u);
  EXPECT_FALSE(burst.overflowed);

  const std::string routing = "VIDEO OUTPUT ROUTING:\n1 2\n\n";
  // The routing block completes, and its 40 trailing bytes wait within the limit.
  burst = parser.feed(routing + std::string(40, 'x'));
  ASSERT_EQ(burst.pieces.size(), 1u);
  EXPECT_FALSE(burst.overflowed);
  // 40 waiting bytes plus 1000 plus the line feed make 1041, over 64, so the whole partial piece
  // is dropped and dropping starts.
  burst = parser.feed(std::string(1000, 'y') + "\n");
  EXPECT_TRUE(burst.overflowed);
  EXPECT_EQ(burst.droppedBytes, 1041u);
  EXPECT_TRUE(parser.discarding());
  // Bytes are still dropped and counted while dropping goes on, but overflowed is only set by the
  // read that started it.
  burst = parser.feed(std::string(100, 'z'));
  EXPECT_FALSE(burst.overflowed);  // said once
  EXPECT_EQ(burst.droppedBytes, 100u);
  // Its blank line ends it (the first line feed came in an earlier read); what follows counts.
  burst = parser.feed("z\n\n" + routing);
  EXPECT_EQ(burst.droppedBytes, 3u);
  EXPECT_FALSE(parser.discarding());
  ASSERT_EQ(burst.pieces.size(), 1u);
  EXPECT_EQ(burst.pieces[0].routes, (std::vector<VideohubRoute>{{1, 2}}));

  // A line feed at the end of the dropped bytes and one at the start of the next read.
  parser.feed(std::string(100, 'q') + "\n");
  // That trailing line feed and the leading one here make the blank line, so "ACK" stands alone as
  // its own piece.
  burst = parser.feed("\nACK\n\n");
  ASSERT_EQ(burst.pieces.size(), 1u);
  EXPECT_EQ(burst.pieces[0].text, "ACK");

  // A quiet line ends the dropping as well.
  parser.feed(std::string(100, 'w'));
  EXPECT_TRUE(parser.discarding());
  // finish ends dropping without giving a piece, and the next read begins a new piece.
  EXPECT_TRUE(parser.finish().pieces.empty());
  burst = parser.feed(routing);
  ASSERT_EQ(burst.pieces.size(), 1u);
}

// Dumps written the way real units and recordings of them have them: newer firmware with
// its friendly name, network blocks and END PRELUDE, older firmware without, each with LF,
// CR LF and mixed line ends. Every form must say the same.
struct RecordedDump {
  // inputs and outputs are compared against the device counts with a missing count read as 0;
  // present must match exactly.
  const char* name;
  std::string lf;
  std::int64_t inputs, outputs;
  bool present;
  std::vector<VideohubLabel> inputLabels, outputLabels;
  std::vector<VideohubRoute> routes;
};

// The defaulted == compares every member, including the piece counts, so the CR LF forms must also
// give the same number of blocks.
struct DumpSummary {
  VideohubDeviceInfo device;
  std::vector<VideohubLabel> inputLabels, outputLabels;
  std::vector<VideohubRoute> routes;
  std::size_t answers = 0, blocks = 0, notText = 0;
  bool operator==(const DumpSummary&) const = default;
};

// Answers and NotText pieces are only counted; every block is counted, and only the kinds listed
// below add content.
DumpSummary summarise(const std::vector<VideohubPiece>& pieces) {
  DumpSummary out;
  for (const auto& piece : pieces) {
    if (piece.type == Type::Answer) ++out.answers;
    if (piece.type == Type::NotText) ++out.notText;
    if (piece.type != Type::Block) continue;
    ++out.blocks;
    // A later device block replaces an earlier one; labels and routes from repeated blocks are
    // appended in order.
    if (piece.kind == Kind::Device) out.device = piece.device;
    if (piece.kind == Kind::InputLabels) out.inputLabels.insert(out.inputLabels.end(), piece.labels.begin(), piece.labels.end());
    if (piece.kind == Kind::OutputLabels) out.outputLabels.insert(out.outputLabels.end(), piece.labels.begin(), piece.labels.end());
    if (piece.kind == Kind::VideoOutputRouting) out.routes.insert(out.routes.end(), piece.routes.begin(), piece.routes.end());
  }
  return out;
}

TEST(VideohubBlockParser, RecordedDumpsReadTheSameWithEveryLineEnd) {
  const std::vector<RecordedDump> dumps = {
      {"12G 40x40, firmware 8",
       "PROTOCOL PREAMBLE:\nVersion: 2.8\n\nVIDEOHUB DEVICE:\nDevice present: true\nModel name: Blackmagic Smart "
       "Videohub 12G 40x40\nFriendly name: MCR Router\nUnique ID: 7C2E0D0A5150\nVideo inputs: 4\nVideo processing "
       "units: 0\nVideo outputs: 3\nVideo monitoring outputs: 0\nSerial ports: 0\n\nINPUT LABELS:\n0 CAM 1\n1 CAM 2\n"
       "2 Studio S\xc3\xbc" "d\n3 \n\nOUTPUT LABELS:\n0 PGM\n1 PVW $$\n2 Multiview\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 L\n"
       "2 O\n\nVIDEO OUTPUT ROUTING:\n0 2\n1 0\n2 3\n\nCONFIGURATION:\nTake Mode: false\n\nNETWORK:\nInterface "
       "count: 1\nDefault interface: 0\n\nNETWORK INTERFACE 0:\nName: 1GbE\nMAC Address: 7c:2e:0d:0a:51:50\n"
       "Current Addresses: 10.0.0.20/255.255.255.0\n\nEND PRELUDE:\n\n",
       4,
       3,
       true,
       {{0, "CAM 1"}, {1, "CAM 2"}, {2, "Studio S\xc3\xbc" "d"}, {3, ""}},
       {{0, "PGM"}, {1, "PVW "}, {2, "Multiview"}},
       {{0, 2}, {1, 0}, {2, 3}}},
      {"Micro Videohub, old firmware",
       "PROTOCOL PREAMBLE:\nVersion: 2.3\n\nVIDEOHUB DEVICE:\nDevice present: true\nModel name: Blackmagic Micro "
       "Videohub\nVideo inputs: 2\nVideo processing units: 0\nVideo outputs: 2\nVideo monitoring outputs: 0\n"
       "Serial ports: 0\n\nINPUT LABELS:\n0 Input 1\n1 Input 2\n\nOUTPUT LABELS:\n0 Output 1\n1 Output 2\n\n"
       "VIDEO OUTPUT ROUTING:\n0 1\n1 1\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 U\n\n",
       2,
       2,
       true,
       {{0, "Input 1"}, {1, "Input 2"}},
       {{0, "Output 1"}, {1, "Output 2"}},
       {{0, 1}, {1, 1}}},
      {"unit asking for an update",
       "PROTOCOL PREAMBLE:\nVersion: 2.7\n\nVIDEOHUB DEVICE:\nDevice present: needs_update\nModel name: Blackmagic "
       "Videohub 20x20\n\n",
       0,
       0,
       false,
       {},
       {},
       {}},
  };
  for (const RecordedDump& dump : dumps) {
    SCOPED_TRACE(dump.name);
    VideohubBlockParser lfParser;
    // The LF reading is checked against the recorded values, then serves as the baseline for the
    // CR LF forms.
    const DumpSummary lf = summarise(feedAll(lfParser, {dump.lf}));
    EXPECT_EQ(lf.device.videoInputs.value_or(0), dump.inputs);
    EXPECT_EQ(lf.device.videoOutputs.value_or(0), dump.outputs);
    EXPECT_EQ(lf.device.devicePresent, dump.present);
    EXPECT_EQ(lf.inputLabels, dump.inputLabels);
    EXPECT_EQ(lf.outputLabels, dump.outputLabels);
    EXPECT_EQ(lf.routes, dump.routes);
    // Every piece in these dumps is a block: no answers and no broken text.
    EXPECT_EQ(lf.answers + lf.notText, 0u);
    for (const bool everyOther : {false, true}) {
      const std::string bytes = withCrLf(dump.lf, everyOther);
      // As the socket delivers a big dump: in reads of a few hundred bytes.
      std::vector<std::string_view> reads;
      // Reads of 97 bytes each, with a shorter last read, so cuts fall at many places, including
      // between a CR and its LF.
      for (std::size_t at = 0; at < bytes.size(); at += 97) reads.push_back(std::string_view(bytes).substr(at, 97));
      VideohubBlockParser parser;
      EXPECT_EQ(summarise(feedAll(parser, reads)), lf) << (everyOther ? "mixed" : "CR LF");
    }
  }
}

TEST(VideohubBlockParser, HeaderOrder) {
  const std::vector<std::pair<std::string, Kind>> headers = {
      {"VIDEOHUB DEVICE:", Kind::Device},
      {"INPUT LABELS:", Kind::InputLabels},
      {"OUTPUT LABELS:", Kind::OutputLabels},
      {"MONITORING OUTPUT LABELS:", Kind::MonitoringOutputLabels},
      {"VIDEO OUTPUT ROUTING:", Kind::VideoOutputRouting},
      {"VIDEO MONITORING OUTPUT ROUTING:", Kind::VideoMonitoringOutputRouting},
      {"VIDEO OUTPUT LOCKS:", Kind::VideoOutputLocks},
      {"MONITORING OUTPUT LOCKS:", Kind::MonitoringOutputLocks},
      {"VIDEOHUB DEVICE", Kind::Device},  // the colon is not needed
      {"SERIAL PORT ROUTING:", Kind::Unknown},
      {"video output routing:", Kind::Unknown},
      {" VIDEO OUTPUT ROUTING:", Kind::Unknown},
  };
  // The header is printed on failure. From the rows, matching is exact and case-sensitive, a
  // leading space defeats it, and the trailing colon is optional.
  for (const auto& [header, kind] : headers) EXPECT_EQ(videohubBlockKind(header), kind) << header;
}


// Blocks of protocol 2.8 and of larger models: which the protocol documents (named in one
// console line when unused), and the take mode that CONFIGURATION and TAKE MODE blocks say.
TEST(VideohubBlockParser, DocumentedBlocksAndTakeMode) {
  // documented is expected of the piece; name is compared with videohubBlockName of the piece
  // text; takeMode comes from a CONFIGURATION block and takeModes from a TAKE MODE block.
  struct Row {
    std::string bytes;
    Kind kind;
    bool documented;
    std::string name;
    std::optional<bool> takeMode;
    std::vector<VideohubTakeMode> takeModes;
  };
  // A name close to a known kind still stays Unknown: VIDEO MONITORING OUTPUT LOCKS is documented
  // but is not MONITORING OUTPUT LOCKS. Take Mode: maybe gives no value. In TAKE MODE, "2 yes",
  // "1024 true" and "x true" are dropped, while "3  true " is kept.
  const std::vector<Row> rows = {
      {"PROTOCOL PREAMBLE:\nVersion: 2.8\n\n", Kind::Unknown, true, "PROTOCOL PREAMBLE:", {}, {}},
      {"END PRELUDE:\n\n", Kind::Unknown, true, "END PRELUDE:", {}, {}},
      {"NETWORK:\nInterface Count: 1\n\n", Kind::Unknown, true, "NETWORK:", {}, {}},
      {"NETWORK INTERFACE 0:\nName: 1GbE\nMAC Address: 7c:2e:0d:0a:51:50\n\n", Kind::Unknown, true,
       "NETWORK INTERFACE 0:", {}, {}},
      {"SERIAL PORT ROUTING:\n0 1\n\n", Kind::Unknown, true, "SERIAL PORT ROUTING:", {}, {}},
      {"PROCESSING UNIT ROUTING:\n0 1\n\n", Kind::Unknown, true, "PROCESSING UNIT ROUTING:", {}, {}},
      {"FRAME LABELS:\n0 Frame 1\n\n", Kind::Unknown, true, "FRAME LABELS:", {}, {}},
      {"ALARM STATUS:\nFan 1: ok\n\n", Kind::Unknown, true, "ALARM STATUS:", {}, {}},
      {"VIDEO INPUT STATUS:\n0 BNC\n\n", Kind::Unknown, true, "VIDEO INPUT STATUS:", {}, {}},
      {"VIDEO MONITORING OUTPUT LOCKS:\n0 U\n\n", Kind::Unknown, true, "VIDEO MONITORING OUTPUT LOCKS:", {}, {}},
      {"SOMETHING NEW:\nValue: 1\n\n", Kind::Unknown, false, "SOMETHING NEW:", {}, {}},
      {"VIDEO OUTPUT ROUTING:\n0 1\n\n", Kind::VideoOutputRouting, true, "VIDEO OUTPUT ROUTING:", {}, {}},
      {"CONFIGURATION:\nTake Mode: true\n\n", Kind::Configuration, true, "CONFIGURATION:", true, {}},
      {"CONFIGURATION:\nTake Mode: false\nOther: 1\n\n", Kind::Configuration, true, "CONFIGURATION:", false, {}},
      {"CONFIGURATION:\nTake Mode: maybe\n\n", Kind::Configuration, true, "CONFIGURATION:", {}, {}},
      {"TAKE MODE:\n0 true\n1 false\n2 yes\n1024 true\nx true\n3  true \n\n", Kind::TakeMode, true, "TAKE MODE:",
       {}, {{0, true}, {1, false}, {3, true}}},
  };
  for (const Row& row : rows) {
    // Whole, and split at every byte: the same piece.
    for (std::size_t at = 0; at <= row.bytes.size(); ++at) {
      VideohubBlockParser parser;
      auto pieces = parser.feed(std::string_view(row.bytes).substr(0, at)).pieces;
      for (auto& piece : parser.feed(std::string_view(row.bytes).substr(at)).pieces) pieces.push_back(std::move(piece));
      for (auto& piece : parser.finish().pieces) pieces.push_back(std::move(piece));
      // Each row is one block, and it must come out as exactly one piece at every split.
      ASSERT_EQ(pieces.size(), 1u) << row.bytes << " split at " << at;
      const VideohubPiece& piece = pieces.front();
      EXPECT_EQ(piece.kind, row.kind) << row.bytes;
      EXPECT_EQ(piece.documented, row.documented) << row.bytes;
      EXPECT_EQ(videohubBlockName(piece.text), row.name) << row.bytes;
      EXPECT_EQ(piece.takeMode, row.takeMode) << row.bytes;
      EXPECT_EQ(piece.takeModes, row.takeModes) << row.bytes;
    }
  }
}

}  // namespace
}  // namespace zirido
