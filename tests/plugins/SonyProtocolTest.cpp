// The Sony switch command's bytes, as a table.

#include <gtest/gtest.h>

#include <climits>

#include "plugins/sony/SonyProtocol.hpp"

namespace zirido::sony {
namespace {

struct CommandCase {
  std::int32_t output;
  std::int32_t input;
  Command bytes;
};

class SonyCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SonyCommandTest, Bytes) { EXPECT_EQ(switchCommand(GetParam().output, GetParam().input), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Table, SonyCommandTest,
    ::testing::Values(CommandCase{0, 4, {0x03, 0x01, 0x81, 0x05}}, CommandCase{1, 0, {0x03, 0x01, 0x80, 0x01}},
                      CommandCase{0, 11, {0x03, 0x01, 0x81, 0x0c}}, CommandCase{1, 11, {0x03, 0x01, 0x80, 0x0c}},
                      // Not rejected: other outputs go as 0x81, inputs as index + 1 in a byte.
                      CommandCase{2, 0, {0x03, 0x01, 0x81, 0x01}}, CommandCase{-1, 0, {0x03, 0x01, 0x81, 0x01}},
                      CommandCase{INT_MAX, 0, {0x03, 0x01, 0x81, 0x01}}, CommandCase{0, 12, {0x03, 0x01, 0x81, 0x0d}},
                      CommandCase{0, 255, {0x03, 0x01, 0x81, 0x00}}, CommandCase{0, 300, {0x03, 0x01, 0x81, 0x2d}},
                      CommandCase{0, -1, {0x03, 0x01, 0x81, 0x00}}, CommandCase{0, INT_MAX, {0x03, 0x01, 0x81, 0x00}}));

TEST(SonyReply, OnlyHex84IsAnAcknowledgement) {
  for (int byte = 0; byte < 256; ++byte)
    EXPECT_EQ(isAcknowledge(static_cast<std::uint8_t>(byte)), byte == 0x84) << byte;
}

}  // namespace
}  // namespace zirido::sony
