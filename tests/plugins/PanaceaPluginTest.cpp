// The Leitch Panacea plug-in, loaded from bin/Plugins as the application loads it, driven
// against `router-sim serial panacea` on a pseudo-terminal.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido {
namespace {

using serialtest::kCommandFailed;
using serialtest::kOpenFailed;
using serialtest::kPortGone;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Routing = std::map<std::int32_t, std::int32_t>;  // 0-based output -> 0-based input

constexpr const char* kPanaceaPluginName = "Leitch Panacea";
constexpr const char* kSizeQuery = "I\r";
constexpr const char* kStatusQuery = "R\r";

// "rx 49 0d" -> "I\r"
std::string rxText(const std::string& line) {
  std::string text;
  for (std::size_t i = 3; i + 1 < line.size(); i += 3) {
    text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  }
  return text;
}

std::string hexOf(const std::string& text) {
  std::string hex;
  char buf[4];
  for (const unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += (hex.empty() ? "" : " ") + std::string(buf);
  }
  return hex;
}

class PanaceaPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    std::ofstream(plain_) << "not a terminal\n";
    driver_ = module_.create();
    ASSERT_NE(driver_, nullptr);
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver_.get(),
                                                             [this](const Notification&) { ++posted_; });
  }
  void TearDown() override {
    token_.reset();
    driver_.reset();
  }

  void startSim(Lines extra = {}) {
    Lines args{"serial", "panacea", "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
  }
  // As the application does: the level first, then open, then refresh.
  void openSim(std::int32_t level, Lines extra = {}) {
    startSim(std::move(extra));
    driver_->setAddress(level);
    ASSERT_TRUE(driver_->openPort("sim-port"));
    driver_->refresh();
    slavePath_ = fs::read_symlink(link_).string();
    ASSERT_EQ(received(), (Lines{kSizeQuery, kStatusQuery}));
    posted_ = 0;
    log_.clear();
  }
  // The commands the router received since the last look, as text.
  Lines received() {
    Lines texts;
    for (const auto& line : sim_->sync().value_or(Lines{"(no answer from router-sim)"})) {
      if (line.starts_with("rx ")) texts.push_back(rxText(line));
    }
    return texts;
  }
  Routing routing(std::int32_t outputs) const {
    Routing table;
    for (std::int32_t output = 0; output < outputs; ++output) table[output] = driver_->outputState(output);
    return table;
  }
  // The simulator's own routing of a fresh level: output o on input o (modulo the inputs).
  static Routing freshRouting(std::int32_t inputs, std::int32_t outputs) {
    Routing table;
    for (std::int32_t output = 0; output < outputs; ++output) table[output] = output % inputs;
    return table;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  fs::path plain_ = dir_ / "plain";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string() + ":" + plain_.string()};
  plugintest::PluginModule module_{kPanaceaPluginName};
  std::unique_ptr<CMatrixZiridoer> driver_;
  std::unique_ptr<serialtest::RouterSim> sim_;
  std::string slavePath_;
  int posted_ = 0;
  ObserverToken token_;
  ConsoleLog::Capture log_;
};

TEST_F(PanaceaPluginTest, NewDriverHasNoLevelNoSizeAndAZeroedTable) {
  EXPECT_EQ(driver_->address(), -1);
  EXPECT_EQ(driver_->numberOfInputs(), 0);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
}

TEST_F(PanaceaPluginTest, ClosedDriverSendsLogsAndPostsNothing) {
  startSim();
  driver_->setAddress(0);
  EXPECT_EQ(driver_->address(), 0);
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(received(), Lines{});
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

TEST_F(PanaceaPluginTest, PortsThatCannotBeOpenedAreReportedAndTheDriverStaysUsable) {
  startSim();
  for (const std::string name : {"no-such-port", "plain", "SIM-PORT"}) {
    log_.clear();
    EXPECT_FALSE(driver_->openPort(name)) << name;
    EXPECT_FALSE(driver_->isOpen());
    EXPECT_EQ(log_.lines(), Lines{kOpenFailed}) << name;
  }
  EXPECT_EQ(posted_, 0);
  driver_->setAddress(0);
  EXPECT_TRUE(driver_->openPort("sim-port"));
  EXPECT_EQ(driver_->numberOfOutputs(), 32);
}

struct SizeCase {
  const char* name;
  std::int32_t level;
  Lines sim;  // the router's options
  std::int32_t inputs;
  std::int32_t outputs;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PanaceaSizeTest : public PanaceaPluginTest, public ::testing::WithParamInterface<SizeCase> {};

// Opening asks only for the size, of the level the "Serial Address" names; a level without a
// usable size leaves 0 x 0 and the failure line, and the port stays open for another try.
TEST_P(PanaceaSizeTest, OpeningReadsTheAddressedLevelsSize) {
  const auto& c = GetParam();
  startSim(c.sim);
  driver_->setAddress(c.level);
  EXPECT_EQ(posted_, 0);
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_EQ(received(), Lines{kSizeQuery});
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(driver_->numberOfInputs(), c.inputs);
  EXPECT_EQ(driver_->numberOfOutputs(), c.outputs);
  const bool sized = c.outputs > 0;
  EXPECT_EQ(driver_->isConnected(), sized);
  const Lines expected{sized ? "Matrix is " + std::to_string(c.inputs) + " x " + std::to_string(c.outputs)
                             : kCommandFailed};
  EXPECT_EQ(log_.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanaceaSizeTest,
    ::testing::Values(SizeCase{"level_0", 0, {}, 32, 32}, SizeCase{"level_1", 1, {"--level", "1:16x8"}, 16, 8},
                      SizeCase{"largest", 1, {"--level", "1:1024x1024"}, 1024, 1024},
                      SizeCase{"no_size", 2, {"--levels", "3", "--level", "2:-"}, 0, 0},
                      SizeCase{"missing_level", 5, {}, 0, 0},
                      SizeCase{"negative_level", -1, {}, 0, 0},
                      SizeCase{"above_1024", 1, {"--level", "1:2048x16"}, 0, 0},
                      SizeCase{"zero", 1, {"--level", "1:0x0"}, 0, 0},
                      SizeCase{"garbled", 1, {"--level", "1:banana"}, 0, 0},
                      SizeCase{"wrong_codes", 0, {"--wrong-codes"}, 0, 0},
                      // The router never prompts: the answer is no answer after 3 seconds.
                      SizeCase{"silent", 0, {"--silent"}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanaceaPluginTest, RefreshReadsTheLevelsRoutingFromTheRouter) {
  openSim(1, {"--level", "1:16x8"});
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(routing(8), freshRouting(16, 8));
  EXPECT_EQ(driver_->outputState(8), 0) << "beyond the level's outputs the table is untouched";
  driver_->refresh();
  EXPECT_EQ(received(), Lines{kStatusQuery});
  EXPECT_EQ(posted_, 1);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

struct StatusCase {
  const char* name;
  std::int32_t level;
  const char* answer;  // the router's whole answer to "R"
  bool connected;
  Routing changed;  // outputs whose input differs from the router's fresh routing afterwards
  bool paced = false;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class PanaceaStatusTest : public PanaceaPluginTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PanaceaStatusTest, StatusAnswersUpdateOnlyTheLevelsCrosspointsInsideTheSize) {
  const auto& c = GetParam();
  openSim(c.level, plugintest::simOptionsFor(c.paced, {"--levels", "3", "--size", "16x8"}));
  ASSERT_TRUE(sim_->control("reply " + hexOf(c.answer)));
  driver_->refresh();
  EXPECT_EQ(received(), Lines{kStatusQuery});
  EXPECT_EQ(driver_->isConnected(), c.connected);
  EXPECT_EQ(posted_, 1);
  Routing expected = freshRouting(16, 8);
  for (const auto& [output, input] : c.changed) expected[output] = input;
  EXPECT_EQ(routing(8), expected);
  for (std::int32_t output = 8; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
  // A status query that finds nothing writes no line.
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(driver_->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanaceaStatusTest,
    ::testing::ValuesIn(plugintest::withPacedPass(std::vector<StatusCase>{
        StatusCase{"level_1", 1, "Level 01: 03,07;04,02>", true, {{2, 6}, {3, 1}}},
        StatusCase{"other_level", 2, "Level 01: 03,07;04,02>", false, {}},
        StatusCase{"level_without_items", 2, "\r\nLevel 01: 03,07\r\nLevel 02:\r\n>", true, {}},
        StatusCase{"later_parts_win", 1, "Level 01: 03,07\r\nLevel 01: 03,09\r\n>", true, {{2, 8}}},
        StatusCase{"out_of_range_numbers",
                   1,
                   "Level 01: 03,07;09,01;00,05;05,00;04,17;2000,3;02,16;07,99999999999>",
                   true,
                   {{2, 6}, {1, 15}}},
        StatusCase{"text_before_the_first_level_is_no_level", 0, "xx:01,05\r\n>", false, {}},
        StatusCase{"not_ascii", 1, "Level 01: 03,07\xe9>", false, {}}})),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanaceaPluginTest, StatusWithWrongCodesFindsTheLevelButStoresNothing) {
  openSim(0, {"--size", "4x4"});
  ASSERT_TRUE(sim_->control("wrong-codes"));
  driver_->refresh();
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(routing(4), freshRouting(4, 4));
}

struct PanaceaSwitchCase {
  std::int32_t output;
  std::int32_t input;
  const char* take;
};

void PrintTo(const PanaceaSwitchCase& c, std::ostream* os) { *os << "output " << c.output << " to input " << c.input; }

class PanaceaSwitchTest : public PanaceaPluginTest, public ::testing::WithParamInterface<PanaceaSwitchCase> {};

// Without deferred calls from the host, the read-back follows the take at once.
TEST_P(PanaceaSwitchTest, AcceptedTakeIsReadBackFromTheRouter) {
  const auto& c = GetParam();
  openSim(1, {"--size", "32x16"});
  EXPECT_TRUE(driver_->ziridoOutput(c.output, c.input));
  EXPECT_EQ(received(), (Lines{c.take, kStatusQuery}));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  Routing expected = freshRouting(32, 16);
  expected[c.output] = c.input;
  EXPECT_EQ(routing(16), expected);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(Table, PanaceaSwitchTest,
                         ::testing::Values(PanaceaSwitchCase{4, 9, "X 0:10,5/1:10,5\n\r"},
                                           PanaceaSwitchCase{0, 0, "X 0:1,1/1:1,1\n\r"},
                                           PanaceaSwitchCase{15, 31, "X 0:32,16/1:32,16\n\r"},
                                           PanaceaSwitchCase{0, 31, "X 0:32,1/1:32,1\n\r"}));

// A number beyond the router's size never reaches the wire.
TEST_F(PanaceaPluginTest, SwitchBeyondTheSizeIsRefusedWithALine) {
  openSim(0, {"--size", "16x8"});
  const std::pair<std::int32_t, std::int32_t> refused[] = {{8, 0}, {0, 16}, {-1, 0}, {0, -1}, {1024, 2}, {7, 1 << 30}};
  for (const auto& [output, input] : refused) {
    log_.clear();
    EXPECT_FALSE(driver_->ziridoOutput(output, input));
    EXPECT_EQ(log_.lines(), Lines{"Cannot switch output " + std::to_string(output) + " to input " +
                                  std::to_string(input) + ": the router has 16 inputs and 8 outputs"});
  }
  EXPECT_EQ(received(), Lines{});
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_TRUE(driver_->ziridoOutput(7, 15));
}

struct PanaceaFaultCase {
  const char* name;
  const char* control;
  bool accepted;
};

void PrintTo(const PanaceaFaultCase& c, std::ostream* os) { *os << c.name; }

class PanaceaFaultTest : public PanaceaPluginTest, public ::testing::WithParamInterface<PanaceaFaultCase> {};

// Any text ending with the prompt accepts the take; anything else fails it with one line, and
// the next take tries again.
TEST_P(PanaceaFaultTest, TakeOutcomeFollowsThePrompt) {
  const auto& c = GetParam();
  openSim(0, {"--size", "8x8"});
  ASSERT_TRUE(sim_->control(c.control));
  EXPECT_EQ(driver_->ziridoOutput(2, 5), c.accepted);
  // An accepted take is read back at once; a failed one is not.
  Lines sent{"X 0:6,3/1:6,3\n\r"};
  if (c.accepted) sent.push_back(kStatusQuery);
  EXPECT_EQ(received(), sent);
  // The fixed answers name no level, so the read-back finds none.
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count(kCommandFailed), c.accepted ? 0u : 1u);
  EXPECT_EQ(posted_, 1);
  EXPECT_TRUE(driver_->isOpen());

  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(driver_->ziridoOutput(3, 1));
  EXPECT_EQ(received(), (Lines{"X 0:2,4/1:2,4\n\r", kStatusQuery}));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(3), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PanaceaFaultTest,
                         ::testing::Values(PanaceaFaultCase{"bare_prompt", "reply 3e", true},
                                           PanaceaFaultCase{"refused", "reply 3f 0d 0a 3e", true},
                                           PanaceaFaultCase{"not_ascii", "reply e9 3e", false},
                                           PanaceaFaultCase{"no_prompt", "reply 0d 0a", false},
                                           PanaceaFaultCase{"short_reply", "short", false},
                                           PanaceaFaultCase{"silent", "silent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new "Serial Address" re-reads size and routing of the new level at once; the same one
// again asks nothing.
TEST_F(PanaceaPluginTest, ChangingTheAddressReadsTheNewLevel) {
  openSim(0, {"--size", "32x32", "--level", "1:16x8"});
  ASSERT_TRUE(driver_->ziridoOutput(5, 20));
  received();
  posted_ = 0;
  log_.clear();
  driver_->setAddress(1);
  EXPECT_EQ(received(), (Lines{kSizeQuery, kStatusQuery}));
  EXPECT_EQ(driver_->numberOfInputs(), 16);
  EXPECT_EQ(driver_->numberOfOutputs(), 8);
  EXPECT_EQ(posted_, 2);
  EXPECT_EQ(log_.lines(), Lines{"Matrix is 16 x 8"});
  // Level 1 is only 16 wide: the take on both levels was refused there, level 1 stays fresh.
  EXPECT_EQ(routing(8), freshRouting(16, 8));
  driver_->setAddress(1);
  EXPECT_EQ(received(), Lines{});
  EXPECT_EQ(posted_, 2);

  driver_->setAddress(7);
  EXPECT_EQ(received(), (Lines{kSizeQuery, kStatusQuery}));
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
}

TEST_F(PanaceaPluginTest, HangUpMidExchangeFailsAtOnceAndClosesThePort) {
  // Frames: size query, status query, then the take.
  openSim(0, {"--size", "8x8", "--hangup-after", "3"});
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_EQ(log_.lines(), (Lines{kCommandFailed, kPortGone}));
  EXPECT_EQ(posted_, 1);
  EXPECT_FALSE(driver_->ziridoOutput(1, 2));
  driver_->refresh();
  EXPECT_EQ(posted_, 1);
}

TEST_F(PanaceaPluginTest, OpeningAnOpenDriverIsRefusedAndClosingKeepsSizeTableAndFlag) {
  openSim(0, {"--size", "4x4"});
  EXPECT_FALSE(driver_->openPort("sim-port"));
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  ASSERT_TRUE(driver_->ziridoOutput(0, 3));
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->numberOfOutputs(), 4);
  EXPECT_EQ(driver_->outputState(0), 3);
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_EQ(received(), (Lines{"X 0:4,1/1:4,1\n\r", kStatusQuery, kSizeQuery}));
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0) << "destroying an open driver closes its port";
}

TEST_F(PanaceaPluginTest, KilledRouterFailsTheTakeAndANewOneIsReachedAfterReopening) {
  openSim(0, {"--size", "4x4"});
  sim_->kill(SIGKILL);
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
  driver_->closePort();
  startSim({"--size", "4x4"});
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 2));
  EXPECT_EQ(received(), (Lines{kSizeQuery, "X 0:3,2/1:3,2\n\r", kStatusQuery}));
}

}  // namespace
}  // namespace zirido
