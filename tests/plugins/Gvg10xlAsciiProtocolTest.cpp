// The GVG 10XL ASCII frames and reply digits, as tables.

#include <gtest/gtest.h>

#include <map>

#include "plugins/gvg-10xl-ascii/GVG10XLASCIIProtocol.hpp"

namespace zirido::gvg10xl {
namespace {

struct FrameCase {
  std::int32_t address;
  std::int32_t input;  // -1: the status request
  Command frame;
};

class Gvg10xlAsciiFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Gvg10xlAsciiFrameTest, Bytes) {
  const auto& c = GetParam();
  EXPECT_EQ(c.input < 0 ? statusRequest(c.address) : take(c.address, c.input), c.frame);
}

INSTANTIATE_TEST_SUITE_P(Table, Gvg10xlAsciiFrameTest,
                         ::testing::Values(FrameCase{0, -1, {{0x02, 0x30, 0x30, 0x05, 0}, 4}},
                                           FrameCase{26, -1, {{0x02, 0x31, 0x41, 0x05, 0}, 4}},
                                           FrameCase{255, -1, {{0x02, 0x46, 0x46, 0x05, 0}, 4}},
                                           FrameCase{1, 11, {{0x02, 0x30, 0x31, 0x42, 0x42}, 5}},
                                           FrameCase{0, 0, {{0x02, 0x30, 0x30, 0x30, 0x30}, 5}},
                                           FrameCase{171, 9, {{0x02, 0x41, 0x42, 0x39, 0x39}, 5}}));

TEST(Gvg10xlAsciiReply, OnlyUpperCaseHexadecimalDigitsNameAnInput) {
  // The sixteen digits the router sends, byte by byte; every other byte names no input.
  const std::map<int, std::int32_t> digits{{0x30, 0},  {0x31, 1},  {0x32, 2},  {0x33, 3},  {0x34, 4},  {0x35, 5},
                                           {0x36, 6},  {0x37, 7},  {0x38, 8},  {0x39, 9},  {0x41, 10}, {0x42, 11},
                                           {0x43, 12}, {0x44, 13}, {0x45, 14}, {0x46, 15}};
  for (int byte = 0; byte < 256; ++byte) {
    const auto digit = digits.find(byte);
    const std::optional<std::int32_t> expected =
        digit == digits.end() ? std::nullopt : std::optional<std::int32_t>(digit->second);
    EXPECT_EQ(replyInput(static_cast<std::uint8_t>(byte)), expected) << byte;
  }
  EXPECT_EQ(replyInput('7'), 7);
  EXPECT_EQ(replyInput('B'), 11);
}

TEST(Gvg10xlAsciiLine, ThirtyEightKiloBaudOddParitySevenDataBits) {
  EXPECT_EQ(kLine, (SerialLineSettings{38400, 'o', 7, 1, 'n'}));
  EXPECT_EQ(kReplyTimeoutSeconds, 1.0);
}

}  // namespace
}  // namespace zirido::gvg10xl
