// The Videohub block parser on tables of bytes: every sample is fed whole, then split in two
// at every byte position, then one byte at a time, and must read the same each way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drivers/HostAndPort.hpp"
#include "app/drivers/videohub/VideohubBlockParser.hpp"

namespace zirido {
namespace {

using Kind = VideohubBlockKind;
using Type = VideohubPiece::Type;

// What a test expects of one piece.
struct Expected {
  Type type;
  Kind kind = Kind::Unknown;
  VideohubDeviceInfo device{};
  std::vector<VideohubLabel> labels{};
  std::vector<VideohubRoute> routes{};
};

Expected answer() { return {Type::Answer}; }
Expected block(Kind kind) { return {Type::Block, kind}; }
Expected device(VideohubDeviceInfo info) { return {Type::Block, Kind::Device, info}; }
Expected labels(Kind kind, std::vector<VideohubLabel> l) { return {Type::Block, kind, {}, std::move(l)}; }
Expected routes(Kind kind, std::vector<VideohubRoute> r) { return {Type::Block, kind, {}, {}, std::move(r)}; }

struct Case {
  const char* name;
  std::string bytes;
  VideohubBurst::Status status;
  std::vector<Expected> pieces;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"device block",
       "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Smart Videohub\nVideo inputs: 40\nVideo outputs: 40\n"
       "Video monitoring outputs: 0\n\n",
       VideohubBurst::Status::Parsed,
       {device({40, 40, 0, true})}},
      {"device needs update",
       "VIDEOHUB DEVICE:\nDevice present: needs_update\n\n",
       VideohubBurst::Status::Parsed,
       {device({std::nullopt, std::nullopt, std::nullopt, false})}},
      {"device value holding colon-space is ignored",
       "VIDEOHUB DEVICE:\nVideo inputs: 12: 3\nDevice present: true: yes\nVideo outputs: 8\n\n",
       VideohubBurst::Status::Parsed,
       {device({std::nullopt, 8, std::nullopt, std::nullopt})}},
      {"device values: no number, spaces, sign, case",
       "VIDEOHUB DEVICE:\nVideo inputs: many\nVideo outputs:  16 SDI\nVideo monitoring outputs: -2\n"
       "Device present: True\nVideo inputs:12\n\n",
       VideohubBurst::Status::Parsed,
       {device({0, 16, -2, false})}},
      {"device huge number saturates",
       "VIDEOHUB DEVICE:\nVideo inputs: 999999999999999999999999\n\n",
       VideohubBurst::Status::Parsed,
       {device({INT64_MAX, std::nullopt, std::nullopt, std::nullopt})}},
      {"answer only", "ACK\n\n", VideohubBurst::Status::Parsed, {answer()}},
      {"answers and blank lines", "\n\nNAK\n\n\n\nACK\n\n", VideohubBurst::Status::Parsed, {answer(), answer()}},
      {"two-character piece says nothing", "OK\n\n", VideohubBurst::Status::Parsed, {}},
      {"output labels with $$ and trailing space",
       "OUTPUT LABELS:\n0 Program$$x\n1   Preview \n\n",
       VideohubBurst::Status::Parsed,
       {labels(Kind::OutputLabels, {{0, "Program"}, {1, "Preview "}})}},
      {"input labels in UTF-8",
       "INPUT LABELS:\n0 Kamera S\xc3\xbc" "d\n2 \xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9\n3 \xf0\x9f\x8e\xa5 Cam\n\n",
       VideohubBurst::Status::Parsed,
       {labels(Kind::InputLabels,
               {{0, "Kamera S\xc3\xbc" "d"}, {2, "\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9"}, {3, "\xf0\x9f\x8e\xa5 Cam"}})}},
      {"label lines without text, without number, out of range",
       "MONITORING OUTPUT LABELS:\n3\n4 $$gone\nabc\n-1 minus\n1024 past\n1023 last\n\n",
       VideohubBurst::Status::Parsed,
       {labels(Kind::MonitoringOutputLabels, {{3, ""}, {4, ""}, {1023, "last"}})}},
      {"routing: pair, one number",
       "VIDEO OUTPUT ROUTING:\n3 7\n4\n\n",
       VideohubBurst::Status::Parsed,
       {routes(Kind::VideoOutputRouting, {{3, 7}, {4, -1}})}},
      {"routing: numbers outside the table",
       "VIDEO OUTPUT ROUTING:\n1024 1\n-1 2\n99999999999999999999 3\n5 99999999999\n6 -3\nx 1\n\n1023 0\n\n",
       VideohubBurst::Status::Parsed,
       {routes(Kind::VideoOutputRouting, {{5, -1}, {6, -1}}), answer()}},
      {"monitoring routing is not output routing",
       "VIDEO MONITORING OUTPUT ROUTING:\n0 3\n1 2\n\n",
       VideohubBurst::Status::Parsed,
       {routes(Kind::VideoMonitoringOutputRouting, {{0, 3}, {1, 2}})}},
      {"header only", "VIDEO OUTPUT ROUTING:\n\n", VideohubBurst::Status::Parsed, {routes(Kind::VideoOutputRouting, {})}},
      {"locks and unknown blocks",
       "PROTOCOL PREAMBLE:\nVersion: 2.8\n\nVIDEO OUTPUT LOCKS:\n0 U\n1 L\n\nMONITORING OUTPUT LOCKS:\n0 U\n\n"
       "NETWORK INTERFACE 0:\nMAC Address: 7c:2e:0d:0a:51:50\n\nEND PRELUDE:\n\n",
       VideohubBurst::Status::Parsed,
       {block(Kind::Unknown), block(Kind::VideoOutputLocks), block(Kind::MonitoringOutputLocks), block(Kind::Unknown),
        block(Kind::Unknown)}},
      {"block cut by a pause: first part",
       "VIDEO OUTPUT ROUTING:\n0 1\n1 ",
       VideohubBurst::Status::Parsed,
       {routes(Kind::VideoOutputRouting, {{0, 1}, {1, -1}})}},
      {"block cut by a pause: rest, long", "4 4\n5 5\n6 6\n7 7\n\n", VideohubBurst::Status::Parsed, {block(Kind::Unknown)}},
      {"block cut by a pause: rest, short", "6 2\n\n", VideohubBurst::Status::Parsed, {answer()}},
      // Pieces are measured in UTF-16 units: ten two-byte letters are an answer, five
      // four-byte emoji and a letter (eleven units) are a block.
      {"ten umlauts are an answer",
       "\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\n\n",
       VideohubBurst::Status::Parsed,
       {answer()}},
      {"eleven UTF-16 units are a block",
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80x\n\n",
       VideohubBurst::Status::Parsed,
       {block(Kind::Unknown)}},
      {"three blank lines leave a line feed at the next block",
       "ACK\n\n\nVIDEO OUTPUT ROUTING:\n1 1\n\n",
       VideohubBurst::Status::Parsed,
       {answer(), block(Kind::Unknown)}},
      {"invalid byte", "VIDEO OUTPUT ROUTING:\n1 2\n\xff\n\n", VideohubBurst::Status::InvalidUtf8, {}},
      {"overlong form", "INPUT LABELS:\n0 \xc0\xaf\n\n", VideohubBurst::Status::InvalidUtf8, {}},
      {"surrogate", "INPUT LABELS:\n0 \xed\xa0\x80\n\n", VideohubBurst::Status::InvalidUtf8, {}},
      {"above U+10FFFF", "INPUT LABELS:\n0 \xf4\x90\x80\x80\n\n", VideohubBurst::Status::InvalidUtf8, {}},
      {"sequence cut at the end", "INPUT LABELS:\n0 \xe2\x82", VideohubBurst::Status::InvalidUtf8, {}},
      {"lone continuation byte", "ACK\x80\n\n", VideohubBurst::Status::InvalidUtf8, {}},
      {"empty burst", "", VideohubBurst::Status::Parsed, {}},
  };
  return table;
}

void expectBurst(const Case& c, const VideohubBurst& burst, const std::string& how) {
  SCOPED_TRACE(std::string(c.name) + " / " + how);
  EXPECT_EQ(burst.status, c.status);
  EXPECT_EQ(burst.byteCount, c.bytes.size());
  ASSERT_EQ(burst.pieces.size(), c.pieces.size());
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const VideohubPiece& got = burst.pieces[i];
    const Expected& want = c.pieces[i];
    EXPECT_EQ(got.type, want.type) << "piece " << i << ": " << got.text;
    EXPECT_EQ(got.kind, want.kind) << "piece " << i << ": " << got.text;
    EXPECT_EQ(got.device, want.device) << "piece " << i;
    EXPECT_EQ(got.labels, want.labels) << "piece " << i;
    EXPECT_EQ(got.routes, want.routes) << "piece " << i;
  }
}

TEST(VideohubBlockParser, EachSampleFedWhole) {
  for (const Case& c : cases()) {
    VideohubBlockParser parser;
    parser.feed(c.bytes);
    expectBurst(c, parser.finish(), "whole");
  }
}

TEST(VideohubBlockParser, EachSampleSplitAtEveryByte) {
  for (const Case& c : cases()) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      VideohubBlockParser parser;
      parser.feed(std::string_view(c.bytes).substr(0, cut));
      parser.feed(std::string_view(c.bytes).substr(cut));
      expectBurst(c, parser.finish(), "cut at " + std::to_string(cut));
    }
  }
}

TEST(VideohubBlockParser, EachSampleByteByByteOnOneParser) {
  // One parser for all samples: each burst must start from nothing.
  VideohubBlockParser parser;
  for (const Case& c : cases()) {
    for (char byte : c.bytes) parser.feed(std::string_view(&byte, 1));
    expectBurst(c, parser.finish(), "byte by byte");
  }
}

TEST(VideohubBlockParser, PieceTextIsKeptForTheConsole) {
  const auto burst = VideohubBlockParser::parse("ACK\n\nVIDEO OUTPUT ROUTING:\n5 2\n\n");
  ASSERT_EQ(burst.pieces.size(), 2u);
  EXPECT_EQ(burst.pieces[0].text, "ACK");
  EXPECT_EQ(burst.pieces[1].text, "VIDEO OUTPUT ROUTING:\n5 2");
}

TEST(VideohubBlockParser, FeedSaysWhetherTheBurstEndsWithABlankLine) {
  struct Step {
    std::string bytes;
    VideohubBlockParser::Status after;
  };
  const std::vector<Step> steps = {
      {"VIDEO OUTPUT ROUTING:\n", VideohubBlockParser::Status::NeedMore},
      {"5 2\n", VideohubBlockParser::Status::NeedMore},
      {"\n", VideohubBlockParser::Status::Complete},
      {"INPUT LABELS:\n0 \xe2\x82", VideohubBlockParser::Status::NeedMore},
      {"\xac\n\n", VideohubBlockParser::Status::Complete},
      {"\xff", VideohubBlockParser::Status::Invalid},
      {"\n\n", VideohubBlockParser::Status::Invalid},
  };
  VideohubBlockParser parser;
  EXPECT_EQ(parser.status(), VideohubBlockParser::Status::Complete);
  for (const Step& step : steps) {
    EXPECT_EQ(parser.feed(step.bytes), step.after) << step.bytes;
  }
  EXPECT_EQ(parser.finish().status, VideohubBurst::Status::InvalidUtf8);
  EXPECT_EQ(parser.status(), VideohubBlockParser::Status::Complete);
}

TEST(VideohubBlockParser, BurstBeyondCapacityIsDroppedWholeAndTheNextOneParses) {
  VideohubBlockParser parser(64);
  const std::string routing = "VIDEO OUTPUT ROUTING:\n1 2\n\n";
  EXPECT_EQ(parser.feed(routing), VideohubBlockParser::Status::Complete);
  EXPECT_EQ(parser.feed(std::string(40, 'x')), VideohubBlockParser::Status::Invalid);
  EXPECT_TRUE(parser.overflowed());
  EXPECT_EQ(parser.feed(std::string(1000, 'y')), VideohubBlockParser::Status::Invalid);
  const auto dropped = parser.finish();
  EXPECT_EQ(dropped.status, VideohubBurst::Status::Overflow);
  EXPECT_EQ(dropped.byteCount, routing.size() + 1040);
  EXPECT_TRUE(dropped.pieces.empty());

  parser.feed(routing);
  const auto next = parser.finish();
  ASSERT_EQ(next.status, VideohubBurst::Status::Parsed);
  ASSERT_EQ(next.pieces.size(), 1u);
  EXPECT_EQ(next.pieces[0].routes, (std::vector<VideohubRoute>{{1, 2}}));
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
  for (const auto& [header, kind] : headers) EXPECT_EQ(videohubBlockKind(header), kind) << header;
}

TEST(HostAndPort, HostsWithAndWithoutPorts) {
  struct Row {
    std::string text;
    std::optional<HostAndPort> want;
  };
  const std::vector<Row> rows = {
      {"10.0.0.5", HostAndPort{"10.0.0.5", 9990}},
      {"videohub.local", HostAndPort{"videohub.local", 9990}},
      {"127.0.0.1:40123", HostAndPort{"127.0.0.1", 40123}},
      {" 127.0.0.1:9991 ", HostAndPort{"127.0.0.1", 9991}},
      {"[::1]:40123", HostAndPort{"::1", 40123}},
      {"[fe80::1%eth0]", HostAndPort{"fe80::1%eth0", 9990}},
      {"::1", HostAndPort{"::1", 9990}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"host:", std::nullopt},
      {":9990", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99x", std::nullopt},
      {"host:123456", std::nullopt},
      {"[::1", std::nullopt},
      {"[]:9990", std::nullopt},
      {"[::1]9990", std::nullopt},
      {"[::1]:", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(splitHostAndPort(row.text, 9990), row.want) << "'" << row.text << "'";
}

}  // namespace
}  // namespace zirido
