// The Evertz 32x32 router's command lines and reply parsing, byte for byte.

#include <gtest/gtest.h>

#include <array>

#include "plugins/evertz/EvertzProtocol.hpp"

namespace zirido::evertz {
namespace {

TEST(EvertzProtocol, CommandsAreOneBasedWithThreeDigitsAndACarriageReturn) {
  const std::tuple<std::int32_t, std::int32_t, const char*> switches[] = {
      {0, 4, ".SVABC001,005\r"},   {31, 0, ".SVABC032,001\r"},   {9, 31, ".SVABC010,032\r"},
      {998, 1, ".SVABC999,002\r"}, {999, 0, ".SVABC1000,001\r"},  // wider, never cut (the driver refuses it anyway)
  };
  for (const auto& [output, input, text] : switches) EXPECT_EQ(switchCommand(output, input), text);
  EXPECT_EQ(interrogation(0), ".IV001\r");
  EXPECT_EQ(interrogation(31), ".IV032\r");
  EXPECT_EQ(interrogation(6), ".IV007\r");
}

TEST(EvertzProtocol, ASwitchReplyStartingWithFullStopAndEIsARefusal) {
  const std::pair<const char*, bool> table[] = {{".E\r", true},  {".EX", true},  {".UV", false},  {".AV", false},
                                                {"E.\r", false}, {"..E", false}, {".e\r", false}, {"\r.E", false}};
  for (const auto& [text, refused] : table) {
    const std::array<std::uint8_t, 3> reply{std::uint8_t(text[0]), std::uint8_t(text[1]), std::uint8_t(text[2])};
    EXPECT_EQ(isRefusal(reply), refused) << text;
  }
}

using Crosspoint = ReplyLineParser::Crosspoint;

std::optional<Crosspoint> parse(const std::string& line) {
  ReplyLineParser parser;
  for (const char c : line) parser.feed(static_cast<std::uint8_t>(c));
  return parser.crosspoint(kOutputs, kInputs);
}

TEST(EvertzProtocol, ReplyLineNamesTheOutputBeforeTheCommaAndTheInputAfterIt) {
  const std::pair<std::string, std::optional<Crosspoint>> table[] = {
      {".AV007,012", Crosspoint{6, 11}},
      {".AV001,001", Crosspoint{0, 0}},
      {".AV032,032", Crosspoint{31, 31}},
      {".UVABC7,12", Crosspoint{6, 11}},  // letters skipped, any width
      {"7 , 1 2", Crosspoint{6, 11}},
      {".E", std::nullopt},
      {"", std::nullopt},
      {".AV033,001", std::nullopt},
      {".AV000,001", std::nullopt},
      {".AV005,033", std::nullopt},  // an input the router does not have
      {".AV005,000", std::nullopt},
      {".AV005", std::nullopt},  // no input named
      {".AV,005", std::nullopt},
      {".AV" + std::string(40, '9') + ",001", std::nullopt},  // many digits: no overflow, no output
      {".AV005," + std::string(40, '9'), std::nullopt},
  };
  for (const auto& [line, crosspoint] : table) EXPECT_EQ(parse(line), crosspoint) << line;
}

TEST(EvertzProtocol, CommasAfterTheFirstKeepAddingToTheInput) {
  // The comma flag stays on: ".AV007,012,5" names input 125, which the router does not have.
  ReplyLineParser parser;
  for (const char c : std::string(".AV007,012,5")) parser.feed(static_cast<std::uint8_t>(c));
  EXPECT_EQ(parser.destination(), 7);
  EXPECT_EQ(parser.source(), 125);
  EXPECT_EQ(parser.crosspoint(kOutputs, kInputs), std::nullopt);
}

TEST(EvertzProtocol, LineIs38400Baud8N1WithoutFlowControl) {
  EXPECT_EQ(kLine, (SerialLineSettings{38400, 'n', 8, 1, 'n'}));
  EXPECT_EQ(kReplyTimeoutSeconds, 1.0);
  EXPECT_EQ(kReplyLineLimit, 1024);
}

}  // namespace
}  // namespace zirido::evertz
