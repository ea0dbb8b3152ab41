// The Leitch Panacea's commands byte for byte and its answers parsed, from tables.

#include <gtest/gtest.h>

#include "plugins/panacea/PanaceaProtocol.hpp"

namespace zirido::panacea {
namespace {

TEST(PanaceaProtocol, QueriesAreALetterAndACarriageReturn) {
  EXPECT_EQ(kSizeQuery, std::string_view("\x49\x0d", 2));
  EXPECT_EQ(kStatusQuery, std::string_view("\x52\x0d", 2));
  EXPECT_EQ(kPrompt, 0x3e);
  EXPECT_EQ(kLine, (SerialLineSettings{9600, 'n', 8, 1, 'n'}));
  EXPECT_EQ(kAnswerLimit, 4096);
  EXPECT_EQ(kAnswerTimeoutSeconds, 3.0);
}

struct TakeCase {
  std::int32_t output;
  std::int32_t input;
  const char* text;
};

TEST(PanaceaProtocol, TakeNamesInputThenOutputOnLevelsZeroAndOneOneBased) {
  const TakeCase cases[] = {
      {4, 9, "X 0:10,5/1:10,5\n\r"},
      {0, 0, "X 0:1,1/1:1,1\n\r"},
      {31, 0, "X 0:1,32/1:1,32\n\r"},
      {1023, 1022, "X 0:1023,1024/1:1023,1024\n\r"},
      // The driver refuses these before they reach the wire; the text never wraps.
      {2147483647, -1, "X 0:0,2147483648/1:0,2147483648\n\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(takeCommand(c.output, c.input), c.text) << c.output << " " << c.input;
}

TEST(PanaceaProtocol, AnswersWithBytesBeyondAsciiAreNoAnswers) {
  const std::uint8_t ascii[] = {'\r', '\n', '>'};
  const std::uint8_t latin[] = {'L', 0xe9, '>'};
  const std::uint8_t nul[] = {0x00, '>'};
  EXPECT_EQ(decodeAnswer(ascii), "\r\n>");
  EXPECT_EQ(decodeAnswer(latin), std::nullopt);
  EXPECT_EQ(decodeAnswer(nul), std::string("\0>", 2));
}

TEST(PanaceaProtocol, AnswersAreCutAtEveryLevelMarker) {
  EXPECT_EQ(splitAtLevel("R\r\nLevel 01: 03,07;04,02\r\n>"),
            (std::vector<std::string_view>{"R\r\n", "01: 03,07;04,02\r\n>"}));
  EXPECT_EQ(splitAtLevel("Level 00: 1,1Level 01: 2,2>"), (std::vector<std::string_view>{"", "00: 1,1", "01: 2,2>"}));
  EXPECT_EQ(splitAtLevel(">"), (std::vector<std::string_view>{">"}));
  EXPECT_EQ(splitAtLevel("Level Level "), (std::vector<std::string_view>{"", "", ""}));
}

struct SizeCase {
  const char* part;
  std::optional<std::int32_t> level;  // nothing: the part gives no size
  std::int32_t inputs;
  std::int32_t outputs;
};

TEST(PanaceaProtocol, SizePartsGiveALevelsInputsAndOutputs) {
  const SizeCase cases[] = {
      {"00: 32x32 VIDEO\r\n", 0, 32, 32},
      {"01: 16x8\r\n>", 1, 16, 8},
      {"01: 16x8>", 1, 16, 8},
      {"  07: :: 64x128 AES\r\n", 7, 64, 128},
      {"01: 1024x1024", 1, 1024, 1024},
      {"12: 1x1", 12, 1, 1},
      // No size for the level.
      {"02: - AUDIO\r\n", std::nullopt, 0, 0},
      {"02: -32x32", std::nullopt, 0, 0},
      // Beyond the table's 1024 entries, or none at all.
      {"01: 1025x16", std::nullopt, 0, 0},
      {"01: 16x1025", std::nullopt, 0, 0},
      {"01: 99999999999999999999x8", std::nullopt, 0, 0},
      {"01: 0x0", std::nullopt, 0, 0},
      {"01: 16x0", std::nullopt, 0, 0},
      // Garbled words.
      {"01: banana", std::nullopt, 0, 0},
      {"01: 32x", std::nullopt, 0, 0},
      {"01: x32", std::nullopt, 0, 0},
      {"01: 3a2x32", std::nullopt, 0, 0},
      {"01: 32xQ", std::nullopt, 0, 0},
      {"01: ", std::nullopt, 0, 0},
      // Not a size part: the separator is not at positions 2 and 3.
      {"1: 32x32", std::nullopt, 0, 0},
      {"01:32x32", std::nullopt, 0, 0},
      {"001: 32x32", std::nullopt, 0, 0},
      {"ab: 32x32", std::nullopt, 0, 0},
      {"I\r\n", std::nullopt, 0, 0},
      {"01:", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const auto size = parseSizePart(c.part);
    SCOPED_TRACE(::testing::PrintToString(std::string(c.part)));
    ASSERT_EQ(size.has_value(), c.level.has_value());
    if (!size) continue;
    EXPECT_EQ(size->level, *c.level);
    EXPECT_EQ(size->inputs, c.inputs);
    EXPECT_EQ(size->outputs, c.outputs);
  }
}

struct StatusCase {
  const char* part;
  std::optional<std::int32_t> level;
  std::vector<std::pair<std::int64_t, std::int64_t>> items;  // output, input as written
};

TEST(PanaceaProtocol, StatusPartsGiveALevelsCrosspoints) {
  using Items = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const StatusCase cases[] = {
      {"01: 03,07;04,02\r\n>", 1, Items{{3, 7}, {4, 2}}},
      {"00: 01,01", 0, Items{{1, 1}}},
      {"02:\r\n", 2, Items{}},
      {"05: \r\n 03 , 07 ;\t04,02>", 5, Items{{3, 7}, {4, 2}}},
      // Items of another shape are skipped; numbers are their pieces' leading digits.
      {"01: 05;1,2,3;;06,09", 1, Items{{6, 9}}},
      {"01: 3x,7y;ab,cd", 1, Items{{3, 7}, {0, 0}}},
      {"01: 99999999999,1;2000,0", 1, Items{{1'000'000'000, 1}, {2000, 0}}},
      // Only the piece after the first colon holds items.
      {"01: 1,2:3,4", 1, Items{{1, 2}}},
      // Not a status part.
      {"1: 1,1", std::nullopt, Items{}},
      {"ab: 1,1", std::nullopt, Items{}},
      {"R\r\n", std::nullopt, Items{}},
      {"01", std::nullopt, Items{}},
      {"", std::nullopt, Items{}},
  };
  for (const auto& c : cases) {
    const auto status = parseStatusPart(c.part);
    SCOPED_TRACE(::testing::PrintToString(std::string(c.part)));
    ASSERT_EQ(status.has_value(), c.level.has_value());
    if (!status) continue;
    EXPECT_EQ(status->level, *c.level);
    Items items;
    for (const auto& item : status->items) items.emplace_back(item.output, item.input);
    EXPECT_EQ(items, c.items);
  }
}

}  // namespace
}  // namespace zirido::panacea
