// The Evertz 32x32 plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial evertz` on a pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/plugins/SerialPluginFixture.hpp"

namespace zirido {
namespace {

using namespace plugintest;
using Routing = std::vector<std::int32_t>;

std::string interrogationLine(int output) {
  char text[16];
  std::snprintf(text, sizeof text, ".IV%03d\r", output);
  return "rx " + hexOf(text);
}

// What the router received while all 32 outputs were interrogated, or the first `count`.
std::vector<std::string> interrogations(int count = 32) {
  std::vector<std::string> lines;
  for (int output = 1; output <= count; ++output) lines.push_back(interrogationLine(output));
  return lines;
}

std::vector<std::string> seenStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// A routing with every output on input 0 but those given (0-based output, input).
Routing routingWith(std::initializer_list<std::pair<int, int>> crosspoints) {
  Routing routing(32, 0);
  for (const auto& [output, input] : crosspoints) routing[static_cast<std::size_t>(output)] = input;
  return routing;
}

// What openOnKnownRouting leaves: output 4 on input 9 and output 21 on input 2, 1-based.
const Routing kKnownRouting = routingWith({{3, 8}, {20, 1}});

class EvertzPluginTest : public SerialPluginTest {
 protected:
  EvertzPluginTest() : SerialPluginTest("Evertz 32x32", "evertz") {}
  // The router comes up with output 4 on input 9 and output 21 on input 2 (1-based), as a
  // panel on its line set them, and the driver opens on it.
  void openOnKnownRouting(bool paced = false) {
    startSim(simOptionsFor(paced));
    ASSERT_EQ(panelExchange(link_, ".SVA004,009\r", 12), ".UVA004,009\r");
    ASSERT_EQ(panelExchange(link_, ".SV021,002\r", 11), ".UV021,002\r");
    ASSERT_TRUE(driver_->openPort("sim-port"));
    slavePath_ = fs::read_symlink(link_).string();
    ASSERT_EQ(routing(), kKnownRouting);
    ASSERT_TRUE(sim_->sync().has_value());
    posted_ = 0;
    log_.clear();
  }
};

TEST_F(EvertzPluginTest, NewDriverIsAThirtyTwoSquareRouterClosedAndZeroed) {
  EXPECT_EQ(driver_->numberOfInputs(), 32);
  EXPECT_EQ(driver_->numberOfOutputs(), 32);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
}

TEST_F(EvertzPluginTest, ClosedDriverSendsLogsAndPostsNothing) {
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  EXPECT_FALSE(driver_->ziridoOutput(40, 4));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

TEST_F(EvertzPluginTest, PortsThatCannotBeOpenedAreReportedAndTheDriverStaysUsable) {
  startSim();
  for (const std::string name : {"no-such-port", "Sim-Port", "", "plain"}) {
    log_.clear();
    EXPECT_FALSE(driver_->openPort(name)) << name;
    EXPECT_FALSE(driver_->isOpen());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{kOpenFailed}) << name;
  }
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driver_->openPort("sim-port"));
}

TEST_F(EvertzPluginTest, OpeningInterrogatesEveryOutputAndReadsTheRouting) {
  openOnKnownRouting();
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  const auto& seen = sim_->seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "line 38400 8N1 none"), seen.end()) << ::testing::PrintToString(seen);
  EXPECT_EQ(seenStartingWith(seen, "rx 2e 49"), interrogations());
}

struct SwitchCase {
  std::int32_t output;
  std::int32_t input;
  const char* command;
  const char* reply;
  bool paced = false;
};
void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << "output " << c.output << ", input " << c.input << (c.paced ? ", paced" : "");
}

class EvertzSwitchTest : public EvertzPluginTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(EvertzSwitchTest, AcceptedSwitchSendsTheLineAndInterrogatesEveryOutput) {
  const auto& c = GetParam();
  openOnKnownRouting(c.paced);
  EXPECT_TRUE(driver_->ziridoOutput(c.output, c.input));
  std::vector<std::string> received{"rx " + hexOf(c.command)};
  const auto asked = interrogations();
  received.insert(received.end(), asked.begin(), asked.end());
  const auto lines = simLines();
  EXPECT_EQ(seenStartingWith(lines, "rx"), received);
  ASSERT_FALSE(seenStartingWith(lines, "tx").empty());
  EXPECT_EQ(seenStartingWith(lines, "tx").front(), "tx " + hexOf(c.reply));
  Routing after = kKnownRouting;
  after[static_cast<std::size_t>(c.output)] = c.input;
  EXPECT_EQ(routing(), after);
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(Table, EvertzSwitchTest,
                         ::testing::ValuesIn(withPacedPass(std::vector<SwitchCase>{
                             SwitchCase{0, 4, ".SVABC001,005\r", ".UVABC001,005\r"},
                             SwitchCase{31, 0, ".SVABC032,001\r", ".UVABC032,001\r"},
                             SwitchCase{9, 31, ".SVABC010,032\r", ".UVABC010,032\r"},
                             SwitchCase{3, 0, ".SVABC004,001\r", ".UVABC004,001\r"}})));

struct SwitchFaultCase {
  const char* name;
  const char* control;
};
void PrintTo(const SwitchFaultCase& c, std::ostream* os) { *os << c.name; }

class EvertzSwitchFaultTest : public EvertzPluginTest, public ::testing::WithParamInterface<SwitchFaultCase> {};

TEST_P(EvertzSwitchFaultTest, RefusedOrUnansweredSwitchIsReportedAndTheNextOneTriesAgain) {
  openOnKnownRouting();
  ASSERT_TRUE(sim_->control(GetParam().control));
  EXPECT_FALSE(driver_->ziridoOutput(5, 6));
  EXPECT_EQ(simLines("rx"), std::vector<std::string>{"rx " + hexOf(".SVABC006,007\r")})
      << "one command, no retry, no interrogation";
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kCommandFailed});
  EXPECT_EQ(routing(), kKnownRouting);
  EXPECT_TRUE(driver_->isOpen()) << "the port stays open";

  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(driver_->ziridoOutput(5, 6));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(5), 6);
}

INSTANTIATE_TEST_SUITE_P(Table, EvertzSwitchFaultTest,
                         ::testing::Values(SwitchFaultCase{"silent", "silent"},
                                           SwitchFaultCase{"wrong_codes", "wrong-codes"},  // .E
                                           SwitchFaultCase{"error_then_more", "reply 2e 45 58 0d"},
                                           SwitchFaultCase{"two_bytes_only", "reply 2e 45"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefreshCase {
  const char* name;
  std::string reply;  // every interrogation's answer; "" for a control line instead
  const char* control;
  bool answered;
  int asked;  // interrogations sent
  Routing routing;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class EvertzRefreshTest : public EvertzPluginTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(EvertzRefreshTest, EachReplyLineStoresTheCrosspointItNamesWhenItLiesWithinTheRouter) {
  const auto& c = GetParam();
  openOnKnownRouting();
  ASSERT_TRUE(sim_->control(c.reply.empty() ? std::string(c.control) : "reply " + hexOf(c.reply)));
  driver_->refresh();
  EXPECT_EQ(simLines("rx"), interrogations(c.asked));
  EXPECT_EQ(driver_->isConnected(), c.answered);
  EXPECT_EQ(routing(), c.routing);
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.count(kCommandFailed), c.answered ? 0u : 1u);
  EXPECT_TRUE(driver_->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvertzRefreshTest,
    ::testing::Values(
        // Every answer names output 7: that slot is written, whichever output was asked.
        RefreshCase{"as_documented", ".AV007,012\r", "", true, 32, routingWith({{3, 8}, {20, 1}, {6, 11}})},
        RefreshCase{"error_line", ".E\r", "", true, 32, kKnownRouting},
        RefreshCase{"wrong_codes", "", "wrong-codes", true, 32, kKnownRouting},
        RefreshCase{"output_33", ".AV033,001\r", "", true, 32, kKnownRouting},
        RefreshCase{"output_0", ".AV000,005\r", "", true, 32, kKnownRouting},
        RefreshCase{"input_33", ".AV005,033\r", "", true, 32, kKnownRouting},
        RefreshCase{"input_0", ".AV005,000\r", "", true, 32, kKnownRouting},
        RefreshCase{"no_input", ".AV005\r", "", true, 32, kKnownRouting},
        RefreshCase{"many_digits", ".AV" + std::string(30, '9') + ",001\r", "", true, 32, kKnownRouting},
        // Cut after 1024 characters and read as far as it went; the rest is flushed.
        RefreshCase{"line_beyond_1024", ".AV007,012" + std::string(1100, 'X') + "\r", "", true, 32,
                    routingWith({{3, 8}, {20, 1}, {6, 11}})},
        RefreshCase{"silent", "", "silent", false, 1, kKnownRouting},
        // The line never ends: the refresh stops at the first interrogation.
        RefreshCase{"short_reply", "", "short", false, 1, kKnownRouting},
        RefreshCase{"no_carriage_return", ".AV009,009", "", false, 1, routingWith({{3, 8}, {20, 1}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvertzPluginTest, SwitchBeyondTheRoutersSizeIsRefusedBeforeTheWire) {
  openOnKnownRouting();
  const std::pair<std::int32_t, std::int32_t> table[] = {{32, 0}, {0, 32}, {-1, 0}, {0, -1}, {999, 0}, {0, 1000}};
  for (const auto& [output, input] : table) {
    log_.clear();
    EXPECT_FALSE(driver_->ziridoOutput(output, input)) << output << " " << input;
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"Switch refused: output index " + std::to_string(output) + ", input index " +
                                       std::to_string(input) + " is beyond the 32x32 router"});
  }
  EXPECT_EQ(simLines("rx"), std::vector<std::string>{}) << "nothing reached the router";
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driver_->isConnected());
}

TEST_F(EvertzPluginTest, PortHangingUpMidRefreshKeepsWhatWasReadAndClosesThePort) {
  // The panel's command is the first frame; the router hangs up on the fifth interrogation.
  startSim({"--hangup-after", "6"});
  ASSERT_EQ(panelExchange(link_, ".SVA002,007\r", 12), ".UVA002,007\r");
  EXPECT_FALSE(driver_->openPort("sim-port")) << "opening ends with the port gone";
  ASSERT_TRUE(sim_->nextLineStartingWith("hangup").has_value());
  EXPECT_EQ(seenStartingWith(sim_->seen(), "rx 2e 49"), interrogations(5));
  EXPECT_EQ(routing(), routingWith({{1, 6}}));
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kCommandFailed, kPortGone}));
  EXPECT_EQ(posted_, 1);
}

TEST_F(EvertzPluginTest, ClosingKeepsTheConnectedFlagAndDestroyingClosesThePort) {
  openOnKnownRouting();
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_FALSE(driver_->openPort("sim-port")) << "already open";
  EXPECT_EQ(routing(), kKnownRouting);
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
}

}  // namespace
}  // namespace zirido
