// The Sigma MRX protocol's bytes: switch commands, switch replies, status frames and BCD.

#include "plugins/sigma-mrx/SigmaMRXProtocol.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace zirido {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sigmamrx::StatusFrame;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A well-formed frame with output o on 1-based input `oneBased[o]` (BCD), filler elsewhere.
Bytes statusFrame(const std::vector<std::uint8_t>& routingBytes) {
  Bytes frame(sigmamrx::kStatusFrameLength, 0x30);
  frame.front() = 0x1F;
  frame.back() = 0x0D;
  for (std::size_t o = 0; o < routingBytes.size(); ++o) frame[97 + o] = routingBytes[o];
  return frame;
}

Bytes identityFrame() {
  std::vector<std::uint8_t> routing;
  for (std::int32_t input = 1; input <= 32; ++input) routing.push_back(static_cast<std::uint8_t>(i2bcd(input)));
  return statusFrame(routing);
}

struct CommandCase {
  std::int32_t output;
  std::int32_t input;
  const char* command;
};

class SigmaMRXCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SigmaMRXCommandTest, SwitchCommandIsOneBasedDecimalInputFirst) {
  EXPECT_EQ(sigmamrx::switchCommand(GetParam().output, GetParam().input), GetParam().command);
  EXPECT_TRUE(sigmamrx::isWithinRouter(GetParam().output, GetParam().input));
}

INSTANTIATE_TEST_SUITE_P(Table, SigmaMRXCommandTest,
                         ::testing::Values(CommandCase{0, 0, "I1O1\r"}, CommandCase{31, 31, "I32O32\r"},
                                           CommandCase{2, 4, "I5O3\r"}, CommandCase{9, 10, "I11O10\r"},
                                           CommandCase{0, 31, "I32O1\r"}, CommandCase{31, 0, "I1O32\r"}));

TEST(SigmaMRXProtocol, IndicesBeyondTheRouterAreNotWithinIt) {
  for (const auto& [output, input] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {32, 0}, {0, 32}, {-1, 0}, {0, -1}, {INT_MAX, 0}, {0, INT_MIN}, {1023, 1023}}) {
    EXPECT_FALSE(sigmamrx::isWithinRouter(output, input)) << output << " " << input;
  }
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  bool accepted;
};

class SigmaMRXReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SigmaMRXReplyTest, OnlyOKAsTheThirdAndFourthOfAtLeastFiveBytesIsAccepted) {
  EXPECT_EQ(sigmamrx::isSwitchAccepted(GetParam().reply), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, SigmaMRXReplyTest,
                         ::testing::Values(ReplyCase{"ok", bytesOf("\r\nOK\r"), true},
                                           ReplyCase{"ok_longer", bytesOf("\r\nOK\r\n>"), true},
                                           ReplyCase{"ok_other_framing", bytesOf("xxOKy"), true},
                                           ReplyCase{"ok_at_start", bytesOf("OK\r\n\r"), false},
                                           ReplyCase{"four_bytes", bytesOf("\r\nOK"), false},
                                           ReplyCase{"error", bytesOf("\r\nER\r"), false},
                                           ReplyCase{"lower_case", bytesOf("\r\nok\r"), false},
                                           ReplyCase{"empty", Bytes{}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SigmaMRXProtocol, AStatusFrameGivesEveryOutputsZeroBasedInput) {
  const auto frame = sigmamrx::parseStatusFrame(identityFrame());
  ASSERT_EQ(frame.verdict, StatusFrame::Verdict::Routing);
  for (std::int32_t o = 0; o < 32; ++o) EXPECT_EQ(frame.inputs[static_cast<std::size_t>(o)], o);
}

TEST(SigmaMRXProtocol, ByteTwelveIsInputIndexElevenAndZeroIsNoInput) {
  auto bytes = identityFrame();
  bytes[97] = 0x12;
  bytes[98] = 0x00;
  bytes[128] = 0x32;
  const auto frame = sigmamrx::parseStatusFrame(bytes);
  ASSERT_EQ(frame.verdict, StatusFrame::Verdict::Routing);
  EXPECT_EQ(frame.inputs[0], 11);
  EXPECT_EQ(frame.inputs[1], -1);
  EXPECT_EQ(frame.inputs[31], 31);
}

struct FrameCase {
  const char* name;
  std::size_t at;  // byte to change (ignored when resizing)
  std::uint8_t value;
  std::ptrdiff_t resize;  // bytes added (or removed) at the end
  StatusFrame::Verdict verdict;
  std::int32_t badOutput;
};

class SigmaMRXFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SigmaMRXFrameTest, AFrameThatIsNotExactlyRightIsRefusedWhole) {
  const auto& c = GetParam();
  auto bytes = identityFrame();
  if (c.resize > 0) bytes.insert(bytes.end(), static_cast<std::size_t>(c.resize), 0x0D);
  if (c.resize < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-c.resize));
  if (c.resize == 0) bytes[c.at] = c.value;
  const auto frame = sigmamrx::parseStatusFrame(bytes);
  EXPECT_EQ(frame.verdict, c.verdict);
  EXPECT_EQ(frame.badOutput, c.badOutput);
  if (c.verdict == StatusFrame::Verdict::BadInput) {
    EXPECT_EQ(frame.badByte, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigmaMRXFrameTest,
    ::testing::Values(FrameCase{"one_stray_byte_more", 0, 0, 1, StatusFrame::Verdict::WrongLength, -1},
                      FrameCase{"one_byte_short", 0, 0, -1, StatusFrame::Verdict::WrongLength, -1},
                      FrameCase{"nothing", 0, 0, -130, StatusFrame::Verdict::WrongLength, -1},
                      FrameCase{"wrong_start", 0, 0x1E, 0, StatusFrame::Verdict::WrongFraming, -1},
                      FrameCase{"wrong_end", 129, 0x0A, 0, StatusFrame::Verdict::WrongFraming, -1},
                      // Digits above 9 would read as input 20 (0x1A) or 165 (0xFF).
                      FrameCase{"units_digit_above_nine", 97, 0x1A, 0, StatusFrame::Verdict::BadInput, 0},
                      FrameCase{"tens_digit_above_nine", 110, 0xA1, 0, StatusFrame::Verdict::BadInput, 13},
                      FrameCase{"all_ones", 128, 0xFF, 0, StatusFrame::Verdict::BadInput, 31},
                      FrameCase{"input_beyond_the_router", 100, 0x33, 0, StatusFrame::Verdict::BadInput, 3},
                      FrameCase{"input_99", 97, 0x99, 0, StatusFrame::Verdict::BadInput, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SigmaMRXProtocol, BcdDigitsAreWeightedFromTheLowestGroup) {
  EXPECT_EQ(bcd2i(0x12), 12);
  EXPECT_EQ(bcd2i(0x00), 0);
  EXPECT_EQ(bcd2i(0x32), 32);
  EXPECT_EQ(bcd2i(0x1A), 20);  // taken as it stands; isBcd tells
  EXPECT_EQ(bcd2i(0x1234), 1234);
  EXPECT_FALSE(isBcd(0x1A));
  EXPECT_FALSE(isBcd(0xA0));
  EXPECT_TRUE(isBcd(0x99));
  for (std::int32_t n : {0, 1, 9, 10, 11, 13, 32, 99, 1234, 99999999}) {
    EXPECT_EQ(bcd2i(i2bcd(n)), n) << n;
    EXPECT_TRUE(isBcd(i2bcd(n))) << n;
  }
  EXPECT_EQ(i2bcd(12), 0x12u);
}

TEST(SigmaMRXProtocol, TheLineIs38400Baud8N1WithXonXoff) {
  EXPECT_EQ(sigmamrx::kLine, (SerialLineSettings{38400, 'n', 8, 1, 'x'}));
  EXPECT_STREQ(sigmamrx::kStatusQuery, "SC\r");
}

}  // namespace
}  // namespace zirido
