// The Knox commands and replies, as tables.

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "plugins/knox/KnoxProtocol.hpp"

namespace zirido::knox {
namespace {

struct SwitchCase {
  std::int32_t output;
  std::int32_t input;
  SwitchCommand bytes;
};

class KnoxSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(KnoxSwitchTest, Bytes) { EXPECT_EQ(switchCommand(GetParam().output, GetParam().input), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Table, KnoxSwitchTest,
                         ::testing::Values(SwitchCase{2, 5, {0x42, 0x33, 0x36, 0x0D}},
                                           SwitchCase{0, 0, {0x42, 0x31, 0x31, 0x0D}},
                                           SwitchCase{7, 7, {0x42, 0x38, 0x38, 0x0D}}));

TEST(KnoxStatusQuery, AddressByteThenA1) {
  EXPECT_EQ(statusQuery(0), (StatusQuery{0x00, 0xA1}));
  EXPECT_EQ(statusQuery(9), (StatusQuery{0x09, 0xA1}));
  EXPECT_EQ(statusQuery(255), (StatusQuery{0xFF, 0xA1}));
}

struct StatusCase {
  StatusReply reply;
  std::optional<ReportedRouting> routing;
};

class KnoxStatusReplyTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(KnoxStatusReplyTest, Routing) { EXPECT_EQ(reportedRouting(GetParam().reply), GetParam().routing); }

INSTANTIATE_TEST_SUITE_P(Table, KnoxStatusReplyTest,
                         ::testing::Values(StatusCase{{0x30, 0x85, 0x30, 0x84}, ReportedRouting{2, 1}},
                                           // The top bits and R1's bits above the low five do not count.
                                           StatusCase{{0x30, 0x05, 0x30, 0x04}, ReportedRouting{2, 1}},
                                           StatusCase{{0x30, 0xE5, 0x30, 0xE4}, ReportedRouting{2, 1}},
                                           StatusCase{{0x30, 0x86, 0x30, 0x85}, ReportedRouting{2, 1}},
                                           StatusCase{{0x30, 0x81, 0x30, 0x82}, ReportedRouting{0, 0}},
                                           StatusCase{{0x30, 0x8F, 0x30, 0x90}, ReportedRouting{7, 7}},
                                           StatusCase{{0x30, 0x80, 0x30, 0x80}, ReportedRouting{-1, -1}},
                                           // Beyond the router's inputs: the driver takes these as garbled.
                                           StatusCase{{0x30, 0x9F, 0x30, 0x9E}, ReportedRouting{15, 14}},
                                           StatusCase{{0x31, 0x85, 0x30, 0x84}, std::nullopt},
                                           StatusCase{{0x30, 0x85, 0x31, 0x84}, std::nullopt},
                                           StatusCase{{0x00, 0x00, 0x00, 0x00}, std::nullopt}));

TEST(KnoxSwitchReply, LowFiveBitsOfTheSecondByteMustBe02) {
  // The second bytes whose low five bits are 0x02; every other byte is a refusal.
  const std::set<int> acknowledging{0x02, 0x22, 0x42, 0x62, 0x82, 0xA2, 0xC2, 0xE2};
  for (int first : {0x00, 0x30, 0xFF}) {
    for (int second = 0; second < 256; ++second) {
      const SwitchReply reply{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
      EXPECT_EQ(isAcknowledge(reply), acknowledging.contains(second)) << first << " " << second;
    }
  }
  EXPECT_FALSE(isAcknowledge({0x30, 0x81}));
  EXPECT_FALSE(isAcknowledge({0x30, 0x12}));
  EXPECT_TRUE(isAcknowledge({0x00, 0x22}));
  EXPECT_TRUE(isAcknowledge({0x00, 0x42}));
  EXPECT_TRUE(isAcknowledge({0x00, 0x82}));
}

TEST(KnoxLine, NineteenKiloBaudEightNoneOne) { EXPECT_EQ(kLine, (SerialLineSettings{19200, 'n', 8, 1, 'n'})); }

}  // namespace
}  // namespace zirido::knox
