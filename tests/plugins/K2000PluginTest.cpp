// The "K2000 8x8" plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial k2000` on a pseudo-terminal: one table of cases, then the machine number
// following the Serial Address and the size queries.

#include <gtest/gtest.h>

#include "app/platform/ConsoleLog.hpp"
#include "plugins/k2000/CK2000SerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginCaseTable.hpp"
#include "tests/plugins/SimulatedPortFixture.hpp"

namespace zirido {
namespace {

using plugintest::PluginCase;
using serialtest::kCommandFailed;
using serialtest::kPortGone;

// The status command of each output, in order, for machine byte `machine`.
std::vector<std::string> refreshFrames(const std::string& machine) {
  std::vector<std::string> frames;
  for (int output = 1; output <= 8; ++output) frames.push_back("rx 05 80 8" + std::to_string(output) + " " + machine);
  return frames;
}
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class K2000PluginTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(K2000PluginTest, Case) { plugintest::runPluginCase("K2000 8x8", "k2000", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, K2000PluginTest,
    ::testing::ValuesIn(plugintest::withPacedPass({
        PluginCase{.name = "switch_reads_every_output_back",
                   .call = "switch 2 5",
                   .frames = std::vector<std::string>{"rx 01 86 83 81"} + refreshFrames("81"),
                   .states = {0, 0, 5, 0, 0, 0, 0, 0}},
        PluginCase{.name = "machine_number_is_address_plus_one",
                   .simOptions = {"--address", "4", "--routing", "2,3,4,5,6,7,8,1"},
                   .address = 4,
                   .call = "refresh",
                   .frames = refreshFrames("85"),
                   .states = {1, 2, 3, 4, 5, 6, 7, 0}},
        // The machine number has five bits: machine 31 is the last.
        PluginCase{.name = "highest_machine_number",
                   .simOptions = {"--address", "30"},
                   .address = 30,
                   .call = "switch 7 0",
                   .frames = std::vector<std::string>{"rx 01 81 88 9f"} + refreshFrames("9f"),
                   .states = {0, 0, 0, 0, 0, 0, 0, 0}},
        // Machine 32 would be machine 0 with a bit beside the number set; 64 and above carry the
        // "override" bit and would switch every machine on the line (the simulated router at
        // machine 5 obeys them).
        PluginCase{.name = "address_31_sends_nothing",
                   .simOptions = {"--address", "4"},
                   .address = 31,
                   .call = "switch 0 1",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {"Serial Address 31 is outside 0..30, which this router's commands can carry; nothing sent"}},
        PluginCase{.name = "address_63_would_override_every_machine_and_sends_nothing",
                   .simOptions = {"--address", "4"},
                   .address = 63,
                   .call = "switch 0 1",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {"Serial Address 63 is outside 0..30, which this router's commands can carry; nothing sent"}},
        PluginCase{.name = "address_126_would_override_every_machine_and_sends_nothing",
                   .simOptions = {"--address", "4"},
                   .address = 126,
                   .call = "refresh",
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {"Serial Address 126 is outside 0..30, which this router's commands can carry; nothing sent"}},
        // The echo's last three bytes come 30 ms after its first, after the driver's 20 ms wait
        // behind its command: read whole before the refresh, they are never taken for the first
        // output's status.
        PluginCase{.name = "switch_echo_read_whole_across_a_pause",
                   .simOptions = {"--routing", "4,4,4,4,4,4,4,4", "--gap-after", "1", "--gap-ms", "30"},
                   .call = "switch 2 5",
                   .frames = std::vector<std::string>{"rx 01 86 83 81"} + refreshFrames("81"),
                   .states = {3, 3, 5, 3, 3, 3, 3, 3}},
        PluginCase{.name = "switch_echo_read_whole",
                   .simOptions = {"--routing", "4,4,4,4,4,4,4,4"},
                   .call = "switch 6 0",
                   .frames = std::vector<std::string>{"rx 01 81 87 81"} + refreshFrames("81"),
                   .states = {3, 3, 3, 3, 3, 3, 0, 3}},
        PluginCase{.name = "status_naming_no_input_gives_minus_one",
                   .controls = {"reply 05 81 80 81"},
                   .call = "refresh",
                   .frames = refreshFrames("81"),
                   .states = {-1, -1, -1, -1, -1, -1, -1, -1}},
        PluginCase{.name = "silent_router_fails_the_switch",
                   .controls = {"silent"},
                   .call = "switch 0 1",
                   .result = false,
                   .frames = {"rx 01 82 81 81"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        // The protocol's worst case: a second for each of the 8 outputs.
        PluginCase{.name = "silent_router_leaves_the_table",
                   .simOptions = {"--routing", "3,3,3,3,3,3,3,3"},
                   .controls = {"silent"},
                   .call = "refresh",
                   .frames = refreshFrames("81"),
                   .states = {2, 2, 2, 2, 2, 2, 2, 2},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "any_first_byte_but_A_fails_the_switch",
                   .controls = {"reply 4e 86 83 81"},
                   .call = "switch 2 5",
                   .result = false,
                   .frames = {"rx 01 86 83 81"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "wrong_codes_fail_the_switch",
                   .controls = {"wrong-codes"},
                   .call = "switch 4 4",
                   .result = false,
                   .frames = {"rx 01 85 85 81"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "status_naming_inputs_beyond_eight_is_garbled",
                   .simOptions = {"--routing", "3,3,3,3,3,3,3,3"},
                   .controls = {"wrong-codes"},
                   .call = "refresh",
                   .frames = refreshFrames("81"),
                   .states = {2, 2, 2, 2, 2, 2, 2, 2},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "ninth_output_refused",
                   .call = "switch 8 0",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .log = {"Switch refused: output index 8, input index 0 is beyond the 8x8 router"},
                   .posts = 0},
        PluginCase{.name = "input_that_would_wrap_refused",
                   .call = "switch 0 255",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .log = {"Switch refused: output index 0, input index 255 is beyond the 8x8 router"},
                   .posts = 0},
        PluginCase{
            .name = "address_that_would_wrap_onto_machine_1_sends_nothing",
            .address = 128,
            .call = "switch 0 1",
            .result = false,
            .states = {0, 0, 0, 0, 0, 0, 0, 0},
            .connected = false,
            .log = {"Serial Address 128 is outside 0..30, which this router's commands can carry; nothing sent"}},
        PluginCase{.name = "hang_up_closes_the_port",
                   .simOptions = {"--hangup-after", "9"},
                   .call = "switch 3 3",
                   .result = false,
                   .frames = {"rx 01 84 84 81"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed, kPortGone},
                   .stillOpen = false,
                   .hangsUp = true}})),
    [](const auto& info) { return std::string(info.param.name); });

class K2000DriverAgainstSimTest : public plugintest::SimulatedPortFixture<> {
 protected:
  void startSim(std::vector<std::string> options) {
    options.insert(options.begin(), {"serial", "k2000"});
    startSimWith(std::move(options));
  }
};

// A changed Serial Address reaches every later command, with no reopening; a router at
// another machine number stays silent.
TEST_F(K2000DriverAgainstSimTest, EveryCommandAfterANewAddressCarriesTheNewMachineNumber) {
  startSim({"--address", "2", "--routing", "4"});
  CK2000SerialMatrixZiridoer driver;
  driver.setAddress(2);
  ASSERT_TRUE(driver.openPort("sim-port"));
  EXPECT_TRUE(driver.isConnected());
  EXPECT_EQ(driver.outputState(0), 3);
  ASSERT_TRUE(sim_->sync().has_value());
  driver.setAddress(5);
  EXPECT_FALSE(driver.ziridoOutput(1, 6)) << "machine 6 does not answer";
  EXPECT_FALSE(driver.isConnected());
  EXPECT_EQ(log_.count("Control Command Failed!"), 1u);
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 01 87 82 86");
  driver.setAddress(2);
  EXPECT_TRUE(driver.ziridoOutput(1, 6));
  EXPECT_TRUE(driver.isConnected());
  EXPECT_EQ(driver.outputState(1), 6);
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 01 87 82 83");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 05 80 81 83");
}

TEST_F(K2000DriverAgainstSimTest, SizeQueriesAnswerTheRoutersCountsOrZero) {
  startSim({});
  CK2000SerialMatrixZiridoer driver;
  EXPECT_EQ(driver.getNumberOfInputs(), 0) << "closed";
  ASSERT_TRUE(driver.openPort("sim-port"));
  ASSERT_TRUE(sim_->sync().has_value());
  log_.clear();
  EXPECT_EQ(driver.getNumberOfInputs(), 8);
  EXPECT_EQ(driver.getNumberOfOutputs(), 8);
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 3e 01 01 81");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 3e 02 01 81");
  ASSERT_TRUE(sim_->control("reply 7d 88 88 81"));
  EXPECT_EQ(driver.getNumberOfInputs(), 0) << "no 7E marker";
  ASSERT_TRUE(sim_->control("short 3"));
  EXPECT_EQ(driver.getNumberOfOutputs(), 0) << "3 bytes of 4";
  // Neither logs nor changes the size the driver reports.
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(driver.numberOfInputs(), 8);
  EXPECT_EQ(driver.numberOfOutputs(), 8);
}

// A router reporting counts that differ: a driver that asks the other question or reads the
// other byte of the answer gets 0 or the other count.
TEST_F(K2000DriverAgainstSimTest, SizeQueriesTellInputsFromOutputs) {
  startSim({"--reported-size", "12x4"});
  CK2000SerialMatrixZiridoer driver;
  ASSERT_TRUE(driver.openPort("sim-port"));
  ASSERT_TRUE(sim_->sync().has_value());
  EXPECT_EQ(driver.getNumberOfInputs(), 12);
  EXPECT_EQ(driver.getNumberOfOutputs(), 4);
  EXPECT_EQ(sim_->nextLineStartingWith("tx 7e"), "tx 7e 8c 80 81");
  EXPECT_EQ(sim_->nextLineStartingWith("tx 7e"), "tx 7e 80 84 81");
  EXPECT_EQ(driver.numberOfInputs(), 8);
  EXPECT_EQ(driver.numberOfOutputs(), 8);
}

TEST(K2000RecordedSession, ReplaysAndStillMatchesTheSimulator) {
  plugintest::checkRecordedSession("k2000.transcript", {"serial", "k2000", "--routing", "2,3,4,5,6,7,8,1"},
                                   [] { return std::make_unique<CK2000SerialMatrixZiridoer>(); });
}

}  // namespace
}  // namespace zirido
