// The Kramer 8x2 plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial kramer` on a pseudo-terminal.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "tests/plugins/SerialPluginFixture.hpp"

namespace zirido {
namespace {

using namespace plugintest;
using Routing = std::vector<std::int32_t>;

class KramerPluginTest : public SerialPluginTest {
 protected:
  KramerPluginTest() : SerialPluginTest("Kramer 8x2", "kramer") {}
  // Routes output 0 to input 3 and output 1 to input 5 on the router and in the driver.
  void routeKnownState() {
    ASSERT_TRUE(driver_->ziridoOutput(0, 3));
    ASSERT_TRUE(driver_->ziridoOutput(1, 5));
    ASSERT_EQ(routing(), (Routing{3, 5}));
    ASSERT_TRUE(sim_->sync().has_value());
    posted_ = 0;
    log_.clear();
  }
};

TEST_F(KramerPluginTest, NewDriverIsAnEightByTwoRouterClosedAndZeroed) {
  EXPECT_EQ(driver_->numberOfInputs(), 8);
  EXPECT_EQ(driver_->numberOfOutputs(), 2);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driver_->address(), 0);
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
}

TEST_F(KramerPluginTest, ClosedDriverSendsLogsAndPostsNothing) {
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  EXPECT_FALSE(driver_->ziridoOutput(5, 40));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

TEST_F(KramerPluginTest, PortsThatCannotBeOpenedAreReportedAndTheDriverStaysUsable) {
  startSim();
  for (const std::string name : {"no-such-port", "SIM-PORT", "", "plain"}) {
    log_.clear();
    EXPECT_FALSE(driver_->openPort(name)) << name;
    EXPECT_FALSE(driver_->isOpen());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{kOpenFailed}) << name;
  }
  EXPECT_EQ(posted_, 0);
  EXPECT_EQ(serialtest::openDescriptorsTo(plain_.string()), 0);
  EXPECT_TRUE(driver_->openPort("sim-port"));
}

TEST_F(KramerPluginTest, OpeningConfiguresThePortAndAsksForTheStatus) {
  startSim();
  ASSERT_EQ(panelExchange(link_, std::string("\x00\x88", 2), 2), "\x30\x42") << "a panel routes output 2 to input 4";
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(routing(), (Routing{0, 3}));
  EXPECT_EQ(simLines("tx"), (std::vector<std::string>{"tx 30 42", "tx 30 81 30 88"}));
  EXPECT_TRUE(sim_->seen().end() != std::find(sim_->seen().begin(), sim_->seen().end(), "line 1200 8N1 none"))
      << ::testing::PrintToString(sim_->seen());
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

struct SwitchCase {
  std::int32_t address;  // the driver's; the router listens on its low 3 bits
  std::int32_t output;
  std::int32_t input;
  std::vector<std::string> wire;
  Routing routing;
  bool paced = false;
};
void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << "address " << c.address << ", output " << c.output << ", input " << c.input << (c.paced ? ", paced" : "");
}

class KramerSwitchTest : public KramerPluginTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(KramerSwitchTest, AcknowledgedSwitchSendsTheBytesAndReadsTheRoutingBack) {
  const auto& c = GetParam();
  driver_->setAddress(c.address);
  openSim(simOptionsFor(c.paced, {"--address", std::to_string(c.address & 7)}));
  EXPECT_TRUE(driver_->ziridoOutput(c.output, c.input));
  EXPECT_EQ(simLines(), c.wire);
  EXPECT_EQ(routing(), c.routing);
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KramerSwitchTest,
    ::testing::ValuesIn(withPacedPass(std::vector<SwitchCase>{
        SwitchCase{0, 0, 0, {"rx 00 81", "routing 1 1", "tx 30 42", "rx 00 a1", "tx 30 81 30 82"}, {0, 0}},
        SwitchCase{3, 1, 7, {"rx 03 90", "routing 1 8", "tx 30 42", "rx 03 a1", "tx 30 81 30 90"}, {0, 7}},
        SwitchCase{9, 0, 2, {"rx 01 85", "routing 3 1", "tx 30 42", "rx 01 a1", "tx 30 85 30 82"}, {2, 0}},
        SwitchCase{7, 0, 7, {"rx 07 8f", "routing 8 1", "tx 30 42", "rx 07 a1", "tx 30 8f 30 82"}, {7, 0}}})));

struct FaultCase {
  const char* name;
  std::vector<std::string> simOptions;
  const char* control;  // the router's misbehaviour after opening ("" none)
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class KramerSwitchFaultTest : public KramerPluginTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KramerSwitchFaultTest, FailedSwitchIsReportedKeepsTheRoutingAndTheNextOneTriesAgain) {
  openSim(GetParam().simOptions);
  if (GetParam().simOptions.empty()) routeKnownState();
  const Routing before = routing();
  if (*GetParam().control) {
    ASSERT_TRUE(sim_->control(GetParam().control));
  }
  EXPECT_FALSE(driver_->ziridoOutput(0, 6));
  EXPECT_EQ(simLines("rx"), std::vector<std::string>{"rx 00 8d"}) << "one command, no retry, no status query";
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kCommandFailed});
  EXPECT_EQ(routing(), before);
  EXPECT_TRUE(driver_->isOpen()) << "the port stays open";

  if (*GetParam().control) {
    ASSERT_TRUE(sim_->control("answer"));
    EXPECT_TRUE(driver_->ziridoOutput(1, 2));
    EXPECT_TRUE(driver_->isConnected());
    EXPECT_EQ(driver_->outputState(1), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KramerSwitchFaultTest,
                         ::testing::Values(FaultCase{"silent", {}, "silent"}, FaultCase{"short_reply", {}, "short"},
                                           FaultCase{"wrong_codes", {}, "wrong-codes"},
                                           FaultCase{"low_bits_not_two", {}, "reply 30 43"},
                                           FaultCase{"garbled_single_byte", {}, "reply 7f"},
                                           // A router at another address on the line stays silent.
                                           FaultCase{"other_address", {"--address", "5"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KramerPluginTest, OtherAddressMeansNoRouterAnswers) {
  // Opening already asks the status of a router that is not there.
  startSim({"--address", "5"});
  ASSERT_TRUE(driver_->openPort("sim-port")) << "the port opened";
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kCommandFailed});
  driver_->setAddress(13);  // 13 & 7 = 5
  driver_->refresh();
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(simLines("rx"), (std::vector<std::string>{"rx 00 a1", "rx 05 a1"}));
}

struct StatusCase {
  const char* name;
  const char* control;
  bool answered;    // the reply counts as the router's status
  Routing routing;  // after the refresh
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class KramerStatusTest : public KramerPluginTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(KramerStatusTest, StatusReplyIsTakenWhollyOrNotAtAll) {
  openSim();
  routeKnownState();
  ASSERT_TRUE(sim_->control(GetParam().control));
  driver_->refresh();
  EXPECT_EQ(simLines("rx"), std::vector<std::string>{"rx 00 a1"});
  EXPECT_EQ(driver_->isConnected(), GetParam().answered);
  EXPECT_EQ(routing(), GetParam().routing);
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.count(kCommandFailed), GetParam().answered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, KramerStatusTest,
                         ::testing::Values(StatusCase{"as_documented", "reply 30 85 30 84", true, {2, 1}},
                                           StatusCase{"silent", "silent", false, {3, 5}},
                                           StatusCase{"short_reply", "short", false, {3, 5}},
                                           StatusCase{"wrong_codes", "wrong-codes", false, {3, 5}},
                                           StatusCase{"first_marker_wrong", "reply 31 85 30 84", false, {3, 5}},
                                           StatusCase{"second_marker_wrong", "reply 30 85 20 84", false, {3, 5}},
                                           // A code that gives -1 is an output on no input.
                                           StatusCase{"input_minus_one", "reply 30 80 30 84", true, {-1, 1}},
                                           StatusCase{"input_fifteen", "reply 30 9f 30 84", false, {3, 5}},
                                           StatusCase{"second_input_fourteen", "reply 30 85 30 9e", false, {3, 5}},
                                           StatusCase{"second_input_minus_one", "reply 30 85 30 a0", true, {2, -1}},
                                           StatusCase{"both_on_no_input", "reply 30 80 30 80", true, {-1, -1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A router that reports an output on no input is connected, and that output has no route.
TEST_F(KramerPluginTest, OutputOnNoInputIsStoredAsNoRoute) {
  for (const auto& [option, expected] : {std::pair<std::string, Routing>{"1", {-1, 0}}, {"2", {0, -1}}}) {
    SCOPED_TRACE(option);
    openSim({"--no-input", option});
    EXPECT_TRUE(driver_->isConnected());
    EXPECT_EQ(routing(), expected);
    EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(driver_->ziridoOutput(option == "1" ? 1 : 0, 6));
    EXPECT_TRUE(driver_->isConnected());
    Routing after = expected;
    after[option == "1" ? 1 : 0] = 6;
    EXPECT_EQ(routing(), after);
    driver_->closePort();
  }
}

TEST_F(KramerPluginTest, SwitchBeyondTheRoutersSizeIsRefusedBeforeTheWire) {
  openSim();
  const std::pair<std::int32_t, std::int32_t> table[] = {{2, 0}, {-1, 0}, {0, 8}, {1, -1}, {0, 64}, {1024, 1}};
  for (const auto& [output, input] : table) {
    log_.clear();
    EXPECT_FALSE(driver_->ziridoOutput(output, input)) << output << " " << input;
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"Switch refused: output index " + std::to_string(output) + ", input index " +
                                       std::to_string(input) + " is beyond the 8x2 router"});
  }
  EXPECT_EQ(simLines("rx"), std::vector<std::string>{}) << "nothing reached the router";
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driver_->isConnected()) << "the router was not asked, so it did not fail";
}

TEST_F(KramerPluginTest, PortHangingUpMidExchangeIsClosedWithOneLine) {
  // The first frame is opening's status query; the router hangs up on the switch.
  openSim({"--hangup-after", "2"});
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kCommandFailed, kPortGone}));
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  EXPECT_FALSE(driver_->ziridoOutput(0, 5));
  EXPECT_EQ(posted_, 1);
}

TEST_F(KramerPluginTest, PortHangingUpOnTheFirstStatusQueryFailsOpening) {
  startSim({"--hangup-after", "1"});
  EXPECT_FALSE(driver_->openPort("sim-port"));
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kCommandFailed, kPortGone}));
  EXPECT_EQ(posted_, 1);
}

TEST_F(KramerPluginTest, KilledRouterFailsTheSwitchAndANewOneIsReachedAfterReopening) {
  openSim();
  sim_->kill(SIGKILL);
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
  driver_->closePort();
  startSim();
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 1));
  EXPECT_EQ(routing(), (Routing{0, 1}));
}

TEST_F(KramerPluginTest, ClosingKeepsTheConnectedFlagAndDestroyingClosesThePort) {
  openSim();
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_FALSE(driver_->openPort("sim-port")) << "already open";
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
}

}  // namespace
}  // namespace zirido
