// SW-P-08 frames and messages: every message type as bytes on the wire, both ways; every
// stream decoded whole, split at every byte and byte by byte; broken frames answered or
// dropped as a router would.

#include <gtest/gtest.h>

#include <sstream>

#include "app/protocols/swp08/Swp08Protocol.hpp"

namespace zirido::swp08 {
namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One message of each kind: what the encoder makes of it, the frame on the wire (checked by
// hand against the framing rules), and what the parser reads back.
struct Row {
  const char* name;
  Bytes encoded;  // from the encoder under test
  const char* data;
  const char* wire;
  Message::Kind kind;
  Crosspoint point;
};

std::vector<Row> rows() {
  return {
      {"interrogate", interrogate(0, 0, 5), "01 00 00 05", "10 02 01 00 00 05 04 f6 10 03", Message::Kind::Interrogate,
       {0, 0, 5, 0}},
      {"interrogate matrix 1 level 2 destination 300", interrogate(1, 2, 300), "01 12 20 2c",
       "10 02 01 12 20 2c 04 9d 10 03", Message::Kind::Interrogate, {1, 2, 300, 0}},
      {"connect with DLE in the data", connect({0, 0, 16, 16}), "02 00 00 10 10",
       "10 02 02 00 00 10 10 10 10 05 d9 10 03", Message::Kind::Connect, {0, 0, 16, 16}},
      {"connect with DLE as checksum", connect({0, 0, 106, 127}), "02 00 00 6a 7f",
       "10 02 02 00 00 6a 7f 05 10 10 10 03", Message::Kind::Connect, {0, 0, 106, 127}},
      {"connect near 1023", connect({0, 0, 1000, 700}), "02 00 75 68 3c", "10 02 02 00 75 68 3c 05 e0 10 03",
       Message::Kind::Connect, {0, 0, 1000, 700}},
      {"tally", tally({2, 1, 5, 7}), "03 21 00 05 07", "10 02 03 21 00 05 07 05 cb 10 03", Message::Kind::Tally,
       {2, 1, 5, 7}},
      {"connected", connected({0, 0, 1000, 700}), "04 00 75 68 3c", "10 02 04 00 75 68 3c 05 de 10 03",
       Message::Kind::Connected, {0, 0, 1000, 700}},
      {"extended interrogate (level 20)", interrogate(0, 20, 1500), "81 00 14 05 dc",
       "10 02 81 00 14 05 dc 05 85 10 03", Message::Kind::Interrogate, {0, 20, 1500, 0}},
      {"extended connect", connect({0, 20, 1500, 2000}), "82 00 14 05 dc 07 d0",
       "10 02 82 00 14 05 dc 07 d0 07 ab 10 03", Message::Kind::Connect, {0, 20, 1500, 2000}},
      {"extended tally", tally({0, 20, 1500, 2000}), "83 00 14 05 dc 07 d0 00",
       "10 02 83 00 14 05 dc 07 d0 00 08 a9 10 03", Message::Kind::Tally, {0, 20, 1500, 2000}},
      {"extended connected (source above 1023)", connected({0, 20, 1500, 2000}), "84 00 14 05 dc 07 d0 00",
       "10 02 84 00 14 05 dc 07 d0 00 08 a8 10 03", Message::Kind::Connected, {0, 20, 1500, 2000}},
      {"tally dump request", tallyDumpRequest(0, 0), "15 00", "10 02 15 00 02 e9 10 03",
       Message::Kind::TallyDumpRequest, {0, 0, 0, 0}},
      {"extended tally dump request", tallyDumpRequest(0, 20), "95 00 14", "10 02 95 00 14 03 54 10 03",
       Message::Kind::TallyDumpRequest, {0, 20, 0, 0}},
      {"all source names request", allSourceNamesRequest(0, 0, NameLength::Sixteen), "64 00 03",
       "10 02 64 00 03 03 96 10 03", Message::Kind::SourceNamesRequest, {0, 0, 0, 0}},
      {"all destination names request", allDestinationNamesRequest(1, NameLength::Eight), "66 10 01",
       "10 02 66 10 10 01 03 86 10 03", Message::Kind::DestinationNamesRequest, {1, 0, 0, 0}},
      {"extended all source names request (level 20)", allSourceNamesRequest(3, 20, NameLength::Twelve),
       "e4 03 14 02", "10 02 e4 03 14 02 04 ff 10 03", Message::Kind::SourceNamesRequest, {3, 20, 0, 0}},
      {"extended all destination names request (matrix 16)", allDestinationNamesRequest(16, NameLength::Four),
       "e6 10 00", "10 02 e6 10 10 00 03 07 10 03", Message::Kind::DestinationNamesRequest, {16, 0, 0, 0}},
      // The exchanges printed in the maker's published document (matrix 1, level 1), byte for byte.
      {"the maker's interrogate of destination 1", interrogate(1, 1, 1), "01 11 00 01",
       "10 02 01 11 00 01 04 e9 10 03", Message::Kind::Interrogate, {1, 1, 1, 0}},
      {"the maker's tally: source 153 on destination 1", tally({1, 1, 1, 153}), "03 11 01 01 19",
       "10 02 03 11 01 01 19 05 cc 10 03", Message::Kind::Tally, {1, 1, 1, 153}},
      {"the maker's connect of destination 2 to source 0", connect({1, 1, 2, 0}), "02 11 00 02 00",
       "10 02 02 11 00 02 00 05 e6 10 03", Message::Kind::Connect, {1, 1, 2, 0}},
      {"the maker's connected answering it", connected({1, 1, 2, 0}), "04 11 00 02 00",
       "10 02 04 11 00 02 00 05 e4 10 03", Message::Kind::Connected, {1, 1, 2, 0}},
      // Names of 32 characters (code 4), as control systems that use them ask.
      {"all source names request, 32 characters", allSourceNamesRequest(0, 0, NameLength::ThirtyTwo), "64 00 04",
       "10 02 64 00 04 03 95 10 03", Message::Kind::SourceNamesRequest, {0, 0, 0, 0}},
      {"extended all destination names request, 32 characters", allDestinationNamesRequest(16, NameLength::ThirtyTwo),
       "e6 10 04", "10 02 e6 10 10 04 03 03 10 03", Message::Kind::DestinationNamesRequest, {16, 0, 0, 0}},
  };
}

TEST(Swp08Protocol, EveryMessageEncodesFramesAndParsesAsItsTableSays) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.encoded, hex(row.data));
    EXPECT_EQ(frame(row.encoded), hex(row.wire));
    const Message message = parse(hex(row.data));
    EXPECT_EQ(message.kind, row.kind);
    EXPECT_EQ(message.extended, (hex(row.data)[0] & 0x80) != 0);
    EXPECT_EQ(message.point.matrix, row.point.matrix);
    EXPECT_EQ(message.point.level, row.point.level);
    if (row.kind != Message::Kind::TallyDumpRequest && row.kind != Message::Kind::SourceNamesRequest &&
        row.kind != Message::Kind::DestinationNamesRequest) {
      EXPECT_EQ(message.point.destination, row.point.destination);
    }
    if (row.kind == Message::Kind::Connect || row.kind == Message::Kind::Tally || row.kind == Message::Kind::Connected) {
      EXPECT_EQ(message.point.source, row.point.source);
    }
  }
}

// Responses: bytes, frames and what they carry.
struct ResponseRow {
  const char* name;
  std::vector<Bytes> encoded;
  std::string data;  // the first message
  std::string wire;  // its frame
  Message::Kind kind;
  int first;
  std::vector<int> sources;
  std::vector<std::string> names;
};

TEST(Swp08Protocol, ResponsesEncodeFrameAndParseAsTheirTableSays) {
  const std::vector<int> twelve{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<int> three{1, 2, 0};
  const std::vector<int> two{5, 300};
  const std::vector<int> one{3};
  const std::vector<std::string> sourceLabels{"CAM1", "VTR"};
  const std::vector<std::string> destinationLabels{"Studio A"};
  const std::vector<std::string> longLabels{"Camera one on the jib"};
  // "Camera one on the jib" padded to 32 characters.
  const std::string longName =
      "43 61 6d 65 72 61 20 6f 6e 65 20 6f 6e 20 74 68 65 20 6a 69 62 20 20 20 20 20 20 20 20 20 20 20";
  const std::vector<ResponseRow> table{
      {"tally dump, byte form", tallyDump(0, 0, three, DumpForm::Byte), "16 00 03 00 01 02 00",
       "10 02 16 00 03 00 01 02 00 07 dd 10 03", Message::Kind::TallyDump, 0, three, {}},
      {"tally dump, byte form, DLE as count", tallyDump(0, 0, twelve, DumpForm::Byte),
       "16 00 0c 00 00 01 02 03 04 05 06 07 08 09 0a 0b",
       "10 02 16 00 0c 00 00 01 02 03 04 05 06 07 08 09 0a 0b 10 10 8c 10 03", Message::Kind::TallyDump, 0, twelve, {}},
      {"tally dump, word form", tallyDump(0, 0, two), "17 00 02 00 00 00 05 01 2c",
       "10 02 17 00 02 00 00 00 05 01 2c 09 ac 10 03", Message::Kind::TallyDump, 0, two, {}},
      {"tally dump, byte form asked, source above 191", tallyDump(0, 0, two, DumpForm::Byte),
       "17 00 02 00 00 00 05 01 2c", "10 02 17 00 02 00 00 00 05 01 2c 09 ac 10 03", Message::Kind::TallyDump, 0, two,
       {}},
      {"extended tally dump (matrix 32, level 1)", tallyDump(32, 1, one, DumpForm::Byte), "97 20 01 01 00 00 00 03",
       "10 02 97 20 01 01 00 00 00 03 08 3c 10 03", Message::Kind::TallyDump, 0, one, {}},
      {"source names, 4 characters", sourceNames(0, 0, NameLength::Four, 0, sourceLabels),
       "6a 00 00 00 00 02 43 41 4d 31 56 54 52 20",
       "10 02 6a 00 00 00 00 02 43 41 4d 31 56 54 52 20 0e 68 10 03", Message::Kind::SourceNames, 0, {}, sourceLabels},
      {"destination names, 8 characters from 8", destinationNames(1, NameLength::Eight, 8, destinationLabels),
       "6b 10 01 00 08 01 53 74 75 64 69 6f 20 41",
       "10 02 6b 10 10 01 00 08 01 53 74 75 64 69 6f 20 41 0e 94 10 03", Message::Kind::DestinationNames, 8, {},
       destinationLabels},
      {"extended source names (level 20)", sourceNames(3, 20, NameLength::Four, 0, sourceLabels),
       "ea 03 14 00 00 00 02 43 41 4d 31 56 54 52 20",
       "10 02 ea 03 14 00 00 00 02 43 41 4d 31 56 54 52 20 0f d0 10 03", Message::Kind::SourceNames, 0, {},
       sourceLabels},
      {"extended destination names (matrix 16)", destinationNames(16, NameLength::Eight, 8, destinationLabels),
       "eb 10 01 00 08 01 53 74 75 64 69 6f 20 41",
       "10 02 eb 10 10 01 00 08 01 53 74 75 64 69 6f 20 41 0e 14 10 03", Message::Kind::DestinationNames, 8, {},
       destinationLabels},
      {"source names, 32 characters", sourceNames(0, 0, NameLength::ThirtyTwo, 0, longLabels),
       "6a 00 04 00 00 01 " + longName, "10 02 6a 00 04 00 00 01 " + longName + " 26 ad 10 03",
       Message::Kind::SourceNames, 0, {}, longLabels},
      {"extended source names, 32 characters from 5, DLE in the checksum",
       sourceNames(3, 20, NameLength::ThirtyTwo, 5, longLabels), "ea 03 14 04 00 05 01 " + longName,
       "10 02 ea 03 14 04 00 05 01 " + longName + " 27 10 10 10 03", Message::Kind::SourceNames, 5, {}, longLabels},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.encoded.size(), 1u);
    EXPECT_EQ(row.encoded[0], hex(row.data));
    EXPECT_EQ(frame(row.encoded[0]), hex(row.wire));
    const Message message = parse(hex(row.data));
    EXPECT_EQ(message.kind, row.kind);
    EXPECT_EQ(message.first, row.first);
    EXPECT_EQ(message.sources, row.sources);
    EXPECT_EQ(message.names, row.names);
  }
}

// The maker's own example: a protocol implementation request and the controller's answer.
TEST(Swp08Protocol, DecodesTheMakersExampleExchange) {
  Decoder decoder;
  const auto got = decoder.feed(hex("10 02 61 01 9e 10 03 10 06 "
                                    "10 02 62 08 09 03 04 16 20 22 53 62 63 01 02 15 1f 20 21 43 4a 61 14 9c 10 03"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Received{Received::Kind::Message, hex("61")}));
  EXPECT_EQ(got[1].kind, Received::Kind::Ack);
  EXPECT_EQ(got[2], (Received{Received::Kind::Message,
                              hex("62 08 09 03 04 16 20 22 53 62 63 01 02 15 1f 20 21 43 4a 61")}));
  EXPECT_EQ(parse(got[2].data).kind, Message::Kind::Other);
  EXPECT_EQ(frame(hex("61")), hex("10 02 61 01 9e 10 03"));
}

std::vector<Received> decodeInPieces(const Bytes& stream, std::size_t cut) {
  Decoder decoder;
  auto out = decoder.feed(std::span<const std::uint8_t>(stream).first(cut));
  auto rest = decoder.feed(std::span<const std::uint8_t>(stream).subspan(cut));
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(decoder.pending(), 0u);
  return out;
}

TEST(Swp08Protocol, AStreamOfEveryFrameDecodesTheSameSplitAtEveryByteAndByteByByte) {
  Bytes stream = kAckBytes;
  std::vector<Received> expected{{Received::Kind::Ack, {}}};
  for (const Row& row : rows()) {
    stream = join({stream, hex("ff 00"), hex(row.wire)});  // noise between frames is skipped
    expected.push_back({Received::Kind::Message, hex(row.data)});
  }
  stream = join({stream, kNakBytes});
  expected.push_back({Received::Kind::Nak, {}});
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(decodeInPieces(stream, cut), expected);
  }
  Decoder decoder;
  std::vector<Received> got;
  for (std::uint8_t byte : stream) {
    auto one = decoder.feed(Bytes{byte});
    got.insert(got.end(), one.begin(), one.end());
  }
  EXPECT_EQ(got, expected);
}

TEST(Swp08Protocol, BrokenFramesAreReportedForANakAndTheNextFrameStillDecodes) {
  const Bytes good = hex("10 02 15 00 02 e9 10 03");
  struct Broken {
    const char* name;
    Bytes bytes;
    Received::Kind kind;
  };
  Bytes tooLong{kDle, kStx};
  for (int i = 0; i < 300; ++i) tooLong.push_back(0x20);
  tooLong = join({tooLong, hex("10 03")});
  const std::vector<Broken> table{
      {"wrong checksum", hex("10 02 15 00 02 ea 10 03"), Received::Kind::Bad},
      {"wrong byte count", hex("10 02 15 00 03 e8 10 03"), Received::Kind::Bad},
      {"too short to hold count and checksum", hex("10 02 15 00 10 03"), Received::Kind::Bad},
      {"DLE followed by a byte that means nothing", hex("10 02 15 10 41 00 02 e9 10 03"), Received::Kind::Bad},
      {"a frame cut off by the next start", hex("10 02 15 00"), Received::Kind::Bad},
      {"longer than a frame may be", tooLong, Received::Kind::Oversize},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Bytes stream = join({row.bytes, good});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      const auto got = decodeInPieces(stream, cut);
      ASSERT_GE(got.size(), 2u) << cut;
      EXPECT_EQ(got.front().kind, row.kind) << cut;
      EXPECT_EQ(got.back(), (Received{Received::Kind::Message, hex("15 00")})) << cut;
    }
  }
}

TEST(Swp08Protocol, ADecoderHoldsAtMostOneFrameWhateverItIsFed) {
  Decoder decoder;
  Bytes flood{kDle, kStx};
  flood.resize(100000, 0x41);
  EXPECT_TRUE(decoder.feed(flood).empty());
  EXPECT_LE(decoder.pending(), kMaxData + 4);
  const auto end = decoder.feed(hex("10 03"));
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].kind, Received::Kind::Oversize);
}

TEST(Swp08Protocol, AckAndNakInsideAFrameAreHeardAndTheFrameGoesOn) {
  Decoder decoder;
  const auto got = decoder.feed(hex("10 02 15 10 06 00 02 10 15 e9 10 03"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, Received::Kind::Ack);
  EXPECT_EQ(got[1].kind, Received::Kind::Nak);
  EXPECT_EQ(got[2], (Received{Received::Kind::Message, hex("15 00")}));
}

TEST(Swp08Protocol, ShortFormMultiplierCarriesDestinationSourceAndBadSourceBit) {
  // Destination 3*128+5, bad source, source 2*128+7.
  const Message message = parse(hex("03 00 3a 05 07"));
  EXPECT_EQ(message.kind, Message::Kind::Tally);
  EXPECT_EQ(message.point.destination, 389);
  EXPECT_EQ(message.point.source, 263);
  EXPECT_TRUE(message.badSource);
}

TEST(Swp08Protocol, MessagesTooShortOrInconsistentAreMalformed) {
  const std::vector<const char*> table{
      "",                             // nothing
      "01 00 00",                     // interrogate without destination
      "02 00 00 05",                  // connect without source
      "84 00 00 00 05 00",            // extended connected without source's low byte
      "15",                           // dump request without matrix and level
      "16 00 03 00 01 02",            // byte dump: fewer sources than its count
      "17 00 01 00 00 00",            // word dump: half a source
      "97 00 00 02 00 00 00 01",      // extended dump: one source of two
      "6a 00 00 00 00 02 41 41 41 41",  // names: one of two
      "6a 00 07 00 00 00",            // names: unknown length code
      "6a 00 00 00 00 21",            // names: a count of 33 and no names
      "64 00 05",                     // names request: unknown length code
  };
  for (const char* data : table) {
    SCOPED_TRACE(data);
    EXPECT_EQ(parse(hex(data)).kind, Message::Kind::Malformed);
  }
  EXPECT_EQ(parse(hex("08")).kind, Message::Kind::Other);
}

TEST(Swp08Protocol, ALargeTallyDumpIsCutIntoMessagesThatFitAndReadBackWhole) {
  struct Case {
    const char* name;
    int matrix, level, size;
    DumpForm form;
    std::uint8_t command;
    std::size_t perMessage;
  };
  const std::vector<Case> table{
      {"1024 destinations, word form", 0, 0, 1024, DumpForm::Word, command::kTallyDumpWord, 64},
      {"1024 destinations, byte form asked", 0, 0, 1024, DumpForm::Byte, command::kTallyDumpWord, 64},
      {"192 destinations, byte form", 0, 0, 192, DumpForm::Byte, command::kTallyDumpByte, 124},
      {"level 16, extended", 0, 16, 300, DumpForm::Byte, command::kExtendedTallyDumpWord, 64},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<int> sources;
    for (int d = 0; d < c.size; ++d) sources.push_back((d * 7) % c.size);
    const auto messages = tallyDump(c.matrix, c.level, sources, c.form);
    EXPECT_EQ(messages.size(), (sources.size() + c.perMessage - 1) / c.perMessage);
    std::vector<int> read(sources.size(), -1);
    Decoder decoder;
    for (const auto& data : messages) {
      EXPECT_EQ(data[0], c.command);
      EXPECT_LE(data.size(), 134u);
      const auto got = decoder.feed(frame(data));
      ASSERT_EQ(got.size(), 1u);
      const Message message = parse(got[0].data);
      ASSERT_EQ(message.kind, Message::Kind::TallyDump);
      EXPECT_EQ(message.point.matrix, c.matrix);
      EXPECT_EQ(message.point.level, c.level);
      for (std::size_t i = 0; i < message.sources.size(); ++i)
        read.at(static_cast<std::size_t>(message.first) + i) = message.sources[i];
    }
    EXPECT_EQ(read, sources);
  }
}

TEST(Swp08Protocol, NamesOfEveryLengthAreCutPaddedSplitAndReadBack) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("Source number " + std::to_string(i + 1));
  struct Case {
    NameLength length;
    std::size_t width, perMessage;
  };
  const std::vector<Case> table{{NameLength::Four, 4, 32},     {NameLength::Eight, 8, 16},
                                {NameLength::Twelve, 12, 10},  {NameLength::Sixteen, 16, 8},
                                {NameLength::ThirtyTwo, 32, 4}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(characters(c.length), c.width);
    const auto messages = sourceNames(0, 3, c.length, 100, names);
    EXPECT_EQ(messages.size(), (names.size() + c.perMessage - 1) / c.perMessage);
    std::vector<std::string> read;
    int expectedFirst = 100;
    for (const auto& data : messages) {
      EXPECT_LE(data.size(), 134u);
      const Message message = parse(data);
      ASSERT_EQ(message.kind, Message::Kind::SourceNames);
      EXPECT_EQ(message.point.level, 3);
      EXPECT_EQ(message.nameLength, c.length);
      EXPECT_EQ(message.first, expectedFirst);
      expectedFirst += static_cast<int>(message.names.size());
      read.insert(read.end(), message.names.begin(), message.names.end());
    }
    ASSERT_EQ(read.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string want = names[i].substr(0, c.width);
      while (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(read[i], want);
    }
  }
}

// A router may put more names in one response than we would, as long as its frame holds them:
// each is read.
TEST(Swp08Protocol, ResponsesWithMoreNamesThanWeSendAreReadWhole) {
  struct Case {
    const char* name;
    const char* head;
    std::size_t count, width;
    Message::Kind kind;
  };
  const std::vector<Case> table{
      {"11 source names of 12 characters", "6a 00 02 00 00 0b", 11, 12, Message::Kind::SourceNames},
      {"40 destination names of 4 characters", "6b 00 00 00 00 28", 40, 4, Message::Kind::DestinationNames},
      {"7 extended source names of 32 characters", "ea 00 14 04 00 00 07", 7, 32, Message::Kind::SourceNames},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Bytes data = hex(c.head);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string name = "N" + std::to_string(i);
      expected.push_back(name);
      name.resize(c.width, ' ');
      data.insert(data.end(), name.begin(), name.end());
    }
    ASSERT_LE(data.size(), kMaxData);
    Decoder decoder;
    const auto got = decoder.feed(frame(data));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, Received::Kind::Message);
    const Message message = parse(got[0].data);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.names, expected);
    data.pop_back();  // a name cut short is not read
    EXPECT_EQ(parse(data).kind, Message::Kind::Malformed);
  }
}

TEST(Swp08Protocol, NameBytesThatAreNotPrintableAsciiAreReplaced) {
  const Message message = parse(join({hex("6a 00 00 00 00 01"), ascii("A"), hex("e9 00 20")}));
  ASSERT_EQ(message.kind, Message::Kind::SourceNames);
  EXPECT_EQ(message.names, std::vector<std::string>{"A?"});
}

}  // namespace
}  // namespace zirido::swp08
