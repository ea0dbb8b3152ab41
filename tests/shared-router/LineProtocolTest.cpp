// The line protocol's bytes without a socket: how commands go out, and how every kind of
// reply text is recognised, whole and with the line endings a server may send.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/drivers/shared-router/LineProtocol.hpp"
#include "app/platform/Utf8.hpp"
#include "app/server/LineProtocolServer.hpp"
#include "tests/server/ScriptedRouter.hpp"

namespace zirido::line_protocol {
namespace {

TEST(LineProtocol, CommandsEndWithLineFeedThenCarriageReturn) {
  EXPECT_EQ(encodeCommand(setCommand(3, 7)), std::string("SET 3 7\x0A\x0D"));
  EXPECT_EQ(encodeCommand(kMatrixSizeCommand), "MATRIXSIZE\n\r");
  EXPECT_EQ(encodeCommand(getCommand(0)), "GET 0\n\r");
  EXPECT_EQ(encodeCommand(getCommand(1023)), "GET 1023\n\r");
}

TEST(LineProtocol, RepliesAreRecognisedInOrder) {
  using K = Reply::Kind;
  struct Case {
    std::string bytes;
    K kind;
    bool twoParts;
    std::int32_t first;
    std::int32_t second;
  };
  const std::vector<Case> cases = {
      {"OK", K::Answer, false, 0, 0},
      {"OK\r\n", K::Answer, false, 0, 0},
      {"\n\rFAILED\n\r", K::Answer, false, 0, 0},
      {"INCORRECT ARGUMENT\r\n", K::Answer, false, 0, 0},  // two words, but an answer first
      {"ok", K::Ignored, false, 0, 0},                       // exact words only
      {"OK OK", K::Routing, false, 0, 0},                    // two words read as output 0
      {"16x8", K::Size, true, 16, 8},
      {"16x8\r\n", K::Size, true, 16, 8},
      {"0x0", K::Size, true, 0, 0},
      {"16x", K::Size, true, 16, 0},      // the first piece of a split reply
      {"x", K::Size, true, 0, 0},
      {"16x8x2", K::Size, false, 0, 0},   // not two parts: counts say nothing
      {" 12 x 4 ", K::Size, true, 12, 4},  // leading white space is skipped
      {"4 7", K::Routing, false, 4, 7},
      {"4 7\r\n", K::Routing, false, 4, 7},
      {"1025 3", K::Routing, false, 1025, 3},
      {"-2 3", K::Routing, false, -2, 3},
      {"4  7", K::Ignored, false, 0, 0},  // single spaces only: three parts
      {"4 7 9", K::Ignored, false, 0, 0},
      {"47", K::Ignored, false, 0, 0},
      {"", K::Ignored, false, 0, 0},
      {"\r\n", K::Ignored, false, 0, 0},
      {"\xC3\x28 garbage", K::Ignored, false, 0, 0},  // not UTF-8
      {"8\r\nOK", K::Ignored, false, 0, 0},           // a late piece before the next reply
      {"8\r\n16x", K::Size, true, 8, 0},
  };
  for (const Case& c : cases) {
    const Reply reply = recognizeReply(c.bytes);
    EXPECT_EQ(reply.kind, c.kind) << c.bytes;
    EXPECT_EQ(reply.sizeHasTwoParts, c.twoParts) << c.bytes;
    if (c.kind == K::Routing || c.twoParts) {
      EXPECT_EQ(reply.first, c.first) << c.bytes;
      EXPECT_EQ(reply.second, c.second) << c.bytes;
    }
  }
}

TEST(LineProtocol, LeadingIntegersReadLikeTheCLibrary) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"12", 12},          {"  12abc", 12},         {"+5", 5},         {"-5", -5},
      {"abc", 0},          {"", 0},                 {"-", 0},          {"\t\n7", 7},
      {"2147483647", INT_MAX}, {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
      {"-2147483648", INT_MIN},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(leadingInteger(text), want) << text;
}

TEST(LineProtocol, ControlCharactersGoFromBothEndsOnly) {
  EXPECT_EQ(trimControlCharacters("\r\n\t 4 7 \x01\x7F"), " 4 7 ");
  EXPECT_EQ(trimControlCharacters("8\r\nOK"), "8\r\nOK");
  EXPECT_EQ(trimControlCharacters("\xC2\x85OK\xC2\x9F"), "OK");  // C1 controls, as UTF-8
  EXPECT_EQ(trimControlCharacters("\x01\x02"), "");
}

TEST(LineProtocol, Utf8IsCheckedStrictly) {
  EXPECT_TRUE(isValidUtf8("Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"));
  for (const std::string bad : {"\xC3", "\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "\xFF", "\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace zirido::line_protocol

namespace zirido {
namespace {

// The serving side's answers against a router with 4 inputs and 3 outputs, command by command,
// with the driver's switches recorded: nothing outside the router is ever switched.
TEST(LineProtocolAnswers, CommandsAreAnsweredAndOnlyValidSwitchesReachTheDriver) {
  testing::ScriptedRouter router(4, 3);
  router.driver()->route(2, 1);
  struct Case {
    std::string command;
    bool mayChange;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"MATRIXSIZE", true, "4x3"},
      {"GET 2", true, "3 1"},
      {"GET 3", true, "INCORRECT ARGUMENT"},
      {"GET -1", true, "INCORRECT ARGUMENT"},
      {"GET 99999999999999999999", true, "INCORRECT ARGUMENT"},
      {"GET 1 2", true, "INCORRECT ARGUMENT"},
      {"SET 1 3", true, "OK"},
      {"SET 1 4", true, "INCORRECT ARGUMENT"},
      {"SET 3 0", true, "INCORRECT ARGUMENT"},
      {"SET 01x 2", true, "INCORRECT ARGUMENT"},
      {"SET  1 2", true, "INCORRECT ARGUMENT"},
      {"SET 0 2", false, "FAILED"},  // the server wants a token that this protocol cannot carry
      {"set 0 2", true, "INCORRECT ARGUMENT"},
      {"\xFF\xFE", true, "INCORRECT ARGUMENT"},
  };
  for (const Case& c : cases) EXPECT_EQ(answerLineCommand(router, c.command, c.mayChange), c.reply) << c.command;
  EXPECT_EQ(router.driver()->switches(), (std::vector<std::pair<int, int>>{{1, 3}}));
  EXPECT_EQ(answerLineCommand(router, "GET 1", true), "2 3");

  // A switch the driver does not take is no success.
  router.driver()->setSwitchResult(false);
  EXPECT_EQ(answerLineCommand(router, "SET 0 1", true), "FAILED");
}

}  // namespace
}  // namespace zirido
