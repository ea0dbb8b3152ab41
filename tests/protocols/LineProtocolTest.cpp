// The line protocol's bytes without a socket, both directions: how commands go out and how a
// server reads them, how replies are written and how every kind of reply text is recognised,
// whole and with the line endings a server may send.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/protocols/line/LineProtocol.hpp"
#include "app/platform/Utf8.hpp"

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

// What the serving side reads from one line. Invalid lines are answered "INCORRECT ARGUMENT".
TEST(LineProtocolCommands, EachLineIsReadAsOneCommand) {
  using K = Command::Kind;
  struct Case {
    std::string line;
    Command want;
  };
  const std::vector<Case> cases = {
      {"MATRIXSIZE", {K::MatrixSize}},
      {"MATRIXSIZE\r\n", {K::MatrixSize}},
      {"\n\rMATRIXSIZE\n\r", {K::MatrixSize}},  // the ending a client writes, and a late one
      {"MATRIXSIZE 1", {K::Invalid}},
      {"matrixsize", {K::Invalid}},
      {"GET 0", {K::Get, 0}},
      {"GET 1023", {K::Get, 1023}},
      {"GET 1024", {K::Invalid}},  // beyond the table
      {"GET 12345", {K::Invalid}},
      {"GET -1", {K::Invalid}},
      {"GET +1", {K::Invalid}},
      {"GET 1 2", {K::Invalid}},
      {"GET", {K::Invalid}},
      {"GET ", {K::Invalid}},
      {"SET 3 7", {K::Set, 3, 7}},
      {"SET 3 7\n\r", {K::Set, 3, 7}},
      {"SET 0 0", {K::Set, 0, 0}},
      {"SET 1023 1023", {K::Set, 1023, 1023}},
      {"SET 3 1024", {K::Invalid}},
      {"SET  3 7", {K::Invalid}},  // single spaces only
      {"SET 3 7 ", {K::Invalid}},
      {"SET 3\t7", {K::Invalid}},
      {"SET 3x 7", {K::Invalid}},
      {"SET 3", {K::Invalid}},
      {"set 3 7", {K::Invalid}},
      {"", {K::Invalid}},
      {"\xFF\xFE", {K::Invalid}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCommand(c.line), c.want) << c.line;
}

// What one side writes, the other reads back as it was meant.
TEST(LineProtocolCommands, WhatTheClientSendsTheServerReadsBack) {
  struct Case {
    std::string command;
    Command want;
  };
  const std::vector<Case> cases = {
      {setCommand(3, 7), {Command::Kind::Set, 3, 7}},
      {setCommand(1023, 0), {Command::Kind::Set, 1023, 0}},
      {getCommand(0), {Command::Kind::Get, 0}},
      {getCommand(1023), {Command::Kind::Get, 1023}},
      {std::string(kMatrixSizeCommand), {Command::Kind::MatrixSize}},
  };
  for (const Case& c : cases) {
    const std::string bytes = encodeCommand(c.command);
    EXPECT_TRUE(isLineProtocolCommand(bytes)) << c.command;
    EXPECT_EQ(parseCommand(bytes), c.want) << c.command;
  }
}

TEST(LineProtocolReplies, WhatTheServerWritesTheClientRecognises) {
  using K = Reply::Kind;
  struct Case {
    std::string reply;
    K kind;
    std::int32_t first;
    std::int32_t second;
  };
  const std::vector<Case> cases = {
      {sizeReply(16, 8), K::Size, 16, 8},
      {sizeReply(0, 0), K::Size, 0, 0},
      {sizeReply(1024, 1024), K::Size, 1024, 1024},
      {routingReply(0, 5), K::Routing, 1, 5},  // the output counted from 1
      {routingReply(1023, -1), K::Routing, 1024, -1},
      {std::string(kOk), K::Answer, 0, 0},
      {std::string(kFailed), K::Answer, 0, 0},
      {std::string(kIncorrectArgument), K::Answer, 0, 0},
  };
  for (const Case& c : cases) {
    for (const std::string ending : {"", "\r\n", "\n\r"}) {
      const Reply reply = recognizeReply(c.reply + ending);
      EXPECT_EQ(reply.kind, c.kind) << c.reply;
      EXPECT_EQ(reply.text, c.reply);
      if (c.kind != K::Answer) {
        EXPECT_EQ(reply.first, c.first) << c.reply;
        EXPECT_EQ(reply.second, c.second) << c.reply;
      }
    }
  }
}

TEST(LineProtocolCommands, LineEndingsGoFromBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET 1 2\r\n", "SET 1 2"}, {"\r\nGET 1\n\r", "GET 1"}, {"A\r\nB", "A\r\nB"},
      {"\r\n\r\n", ""},           {" GET 1 ", " GET 1 "},       {"", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(trimLineEnding(line), want) << line;
}

}  // namespace
}  // namespace zirido::line_protocol
