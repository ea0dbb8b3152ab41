// The K2000 commands and replies, as tables.

#include <gtest/gtest.h>

#include "plugins/k2000/K2000Protocol.hpp"

namespace zirido::k2000 {
namespace {

struct CommandCase {
  const char* name;
  Command command;
  Command bytes;
};

class K2000CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(K2000CommandTest, Bytes) { EXPECT_EQ(GetParam().command, GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Table, K2000CommandTest,
    ::testing::Values(CommandCase{"switch_output_2_input_5", switchCommand(0, 2, 5), {0x01, 0x86, 0x83, 0x81}},
                      CommandCase{"switch_last_crosspoint", switchCommand(0, 7, 7), {0x01, 0x88, 0x88, 0x81}},
                      CommandCase{"switch_at_machine_127", switchCommand(126, 0, 0), {0x01, 0x81, 0x81, 0xFF}},
                      CommandCase{"status_at_address_4", statusCommand(4, 0), {0x05, 0x80, 0x81, 0x85}},
                      CommandCase{"status_output_8", statusCommand(0, 7), {0x05, 0x80, 0x88, 0x81}},
                      CommandCase{"inputs_query", inputCountQuery(0), {0x3E, 0x01, 0x01, 0x81}},
                      CommandCase{"outputs_query", outputCountQuery(2), {0x3E, 0x02, 0x01, 0x83}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(K2000StatusReply, ThirdByteNamesTheInputWhateverTheOthers) {
  EXPECT_EQ(statusInput({0x00, 0x00, 0x84, 0x00}), 3);
  EXPECT_EQ(statusInput({0xFF, 0xFF, 0x84, 0xFF}), 3);
  EXPECT_EQ(statusInput({0x05, 0x81, 0x04, 0x81}), 3);
  EXPECT_EQ(statusInput({0x05, 0x81, 0x80, 0x81}), -1);
  EXPECT_EQ(statusInput({0x05, 0x81, 0x88, 0x81}), 7);
  EXPECT_EQ(statusInput({0x05, 0x81, 0xFF, 0x81}), 126);
}

TEST(K2000SizeReply, CountsNeedTheMarker) {
  EXPECT_EQ(inputCount({0x7E, 0x88, 0x90, 0x81}), 8);
  EXPECT_EQ(outputCount({0x7E, 0x88, 0x90, 0x81}), 16);
  EXPECT_EQ(inputCount({0x7F, 0x88, 0x90, 0x81}), std::nullopt);
  EXPECT_EQ(outputCount({0xFE, 0x88, 0x90, 0x81}), std::nullopt);
}

TEST(K2000Line, NinetySixHundredEightNoneOne) {
  EXPECT_EQ(kLine, (SerialLineSettings{9600, 'n', 8, 1, 'n'}));
  EXPECT_EQ(machineByte(0), 0x81);
  EXPECT_EQ(kAcknowledge, 'A');
}

}  // namespace
}  // namespace zirido::k2000
