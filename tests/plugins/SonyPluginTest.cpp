// The Sony plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial sony` on a pseudo-terminal.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>

#include "app/core/PluginLoader.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido {
namespace {

using serialtest::kCommandFailed;
using serialtest::kOpenFailed;
namespace fs = std::filesystem;

constexpr const char* kPluginName = "Sony 12x2";

TEST(SonyPluginModule, ExportsOnlyItsEntryPointsAndTheCurrentInterface) {
  plugintest::PluginModule module(kPluginName);
  ASSERT_NE(module.handle(), nullptr) << ::dlerror();
  auto version = reinterpret_cast<ZiridoPluginApiVersionFunction>(module.symbol(ZIRIDO_PLUGIN_VERSION_SYMBOL));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), ZIRIDO_PLUGIN_API_VERSION);
  EXPECT_NE(module.symbol(ZIRIDO_PLUGIN_FACTORY_SYMBOL), nullptr);
  // Its own copy of the kit stays private, so the program's copy can never stand in for it.
  EXPECT_EQ(module.symbol("_ZN6zirido3kit7setHostEPK18ZiridoHostServices"), nullptr);
  EXPECT_EQ(module.symbol("_ZN6zirido14OpenPortByNameEPKc"), nullptr);
}

class SonyPluginTest : public ::testing::Test {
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

  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serial", "sony", "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
  }
  void openSim(std::vector<std::string> extra = {}) {
    startSim(std::move(extra));
    ASSERT_TRUE(driver_->openPort("sim-port"));
    slavePath_ = fs::read_symlink(link_).string();
    posted_ = 0;
  }
  std::string nextFrame() { return sim_->nextLineStartingWith("rx ").value_or("(no frame)"); }
  std::string nextReply() { return sim_->nextLineStartingWith("tx ").value_or("(no reply)"); }
  void expectBothOutputsOnInputZero() {
    EXPECT_EQ(driver_->outputState(0), 0);
    EXPECT_EQ(driver_->outputState(1), 0);
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  fs::path plain_ = dir_ / "plain";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string() + ":" + plain_.string()};
  plugintest::PluginModule module_{kPluginName};
  std::unique_ptr<CMatrixZiridoer> driver_;
  std::unique_ptr<serialtest::RouterSim> sim_;
  std::string slavePath_;
  int posted_ = 0;
  ObserverToken token_;
  ConsoleLog::Capture log_;
};

TEST_F(SonyPluginTest, NewDriverIsATwelveByTwoRouterClosedAndZeroed) {
  EXPECT_EQ(driver_->numberOfInputs(), 12);
  EXPECT_EQ(driver_->numberOfOutputs(), 2);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driver_->address(), 0);
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
  driver_->setAddress(-42);
  EXPECT_EQ(driver_->address(), -42);
}

TEST_F(SonyPluginTest, ClosedDriverSendsLogsAndPostsNothing) {
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(driver_->isConnected());
}

TEST_F(SonyPluginTest, PortsThatCannotBeOpenedAreReportedAndTheDriverStaysUsable) {
  startSim();
  const std::string names[] = {"no-such-port", "SIM-PORT",         "",
                               "plain",        "sim-port\xc3\xa9", std::string("sim-port\0x", 10)};
  for (const auto& name : names) {
    log_.clear();
    EXPECT_FALSE(driver_->openPort(name)) << name;
    EXPECT_FALSE(driver_->isOpen());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{kOpenFailed}) << name;
    driver_->refresh();
  }
  EXPECT_EQ(posted_, 0);
  EXPECT_EQ(serialtest::openDescriptorsTo(plain_.string()), 0);
  EXPECT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
}

TEST_F(SonyPluginTest, OpeningConfiguresThePortAndRefreshes) {
  startSim();
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  expectBothOutputsOnInputZero();
  ASSERT_TRUE(driver_->ziridoOutput(0, 1));
  // 38400 baud, 8 data bits, 1 stop bit, no flow control (a pseudo-terminal drops parity).
  const auto line = sim_->nextLineStartingWith("line ");
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("line 38400 8")) << *line;
  EXPECT_TRUE(line->ends_with("1 none")) << *line;
}

struct SwitchCase {
  std::int32_t output;
  std::int32_t input;
  const char* frame;
  bool paced = false;
};

class SonySwitchTest : public SonyPluginTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SonySwitchTest, AcknowledgedSwitchSendsTheBytesAndRefreshes) {
  openSim(plugintest::simOptionsFor(GetParam().paced));
  EXPECT_TRUE(driver_->ziridoOutput(GetParam().output, GetParam().input));
  EXPECT_EQ(nextFrame(), GetParam().frame);
  EXPECT_EQ(nextReply(), "tx 84");
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  // No status query: after the refresh both outputs report input 0, whatever was switched.
  expectBothOutputsOnInputZero();
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(Table, SonySwitchTest,
                         ::testing::ValuesIn(plugintest::withPacedPass(std::vector<SwitchCase>{
                             SwitchCase{0, 4, "rx 03 01 81 05"}, SwitchCase{1, 0, "rx 03 01 80 01"},
                             SwitchCase{1, 11, "rx 03 01 80 0c"}, SwitchCase{0, 11, "rx 03 01 81 0c"},
                             SwitchCase{7, 2, "rx 03 01 81 03"}})));

struct FaultCase {
  const char* name;
  const char* control;  // the router's misbehaviour
  std::int32_t input;
  const char* frame;
};

class SonyFaultTest : public SonyPluginTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SonyFaultTest, FailedSwitchIsReportedAndTheNextOneTriesAgain) {
  openSim();
  if (*GetParam().control) {
    ASSERT_TRUE(sim_->control(GetParam().control));
  }
  EXPECT_FALSE(driver_->ziridoOutput(0, GetParam().input));
  EXPECT_EQ(nextFrame(), GetParam().frame);
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
  EXPECT_TRUE(driver_->isOpen()) << "the port stays open";

  if (*GetParam().control) {
    ASSERT_TRUE(sim_->control("answer"));
  }
  EXPECT_TRUE(driver_->ziridoOutput(1, 2));
  EXPECT_EQ(nextFrame(), "rx 03 01 80 03");
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 2);
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SonyFaultTest,
                         ::testing::Values(FaultCase{"wrong_reply", "reply 85", 4, "rx 03 01 81 05"},
                                           FaultCase{"zero_reply", "reply 00", 4, "rx 03 01 81 05"},
                                           FaultCase{"silent_router", "silent", 4, "rx 03 01 81 05"},
                                           // The router ignores an input it does not have.
                                           FaultCase{"input_out_of_range", "", 12, "rx 03 01 81 0d"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SonyPluginTest, LateByteFromAnEarlierExchangeIsNeverTakenForTheAnswer) {
  openSim();
  ASSERT_TRUE(sim_->control("reply 84 84"));
  EXPECT_TRUE(driver_->ziridoOutput(0, 0));
  EXPECT_EQ(nextReply(), "tx 84 84");
  ASSERT_TRUE(sim_->control("silent"));
  // One 0x84 is still waiting; the driver flushes it before the command.
  EXPECT_FALSE(driver_->ziridoOutput(0, 1));
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
}

TEST_F(SonyPluginTest, OpeningAnOpenDriverIsRefusedAndThePortStaysUsable) {
  openSim();
  EXPECT_FALSE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  EXPECT_TRUE(driver_->ziridoOutput(1, 5));
  EXPECT_EQ(nextFrame(), "rx 03 01 80 06");
}

TEST_F(SonyPluginTest, ClosingKeepsTheConnectedFlagAndAllowsReopening) {
  openSim();
  ASSERT_TRUE(driver_->ziridoOutput(0, 3));
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  posted_ = 0;
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  driver_->refresh();
  EXPECT_EQ(posted_, 0);
  EXPECT_EQ(log_.count(kCommandFailed), 0u);

  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(0, 5));
  // Nothing went out while the driver was closed: the next frame is this one.
  EXPECT_EQ(nextFrame(), "rx 03 01 81 04");
  EXPECT_EQ(nextFrame(), "rx 03 01 81 06");
}

TEST_F(SonyPluginTest, DestroyingAnOpenDriverClosesItsPort) {
  openSim();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
}

TEST_F(SonyPluginTest, PortVanishingMidExchangeFailsEverySwitchUntilReopened) {
  openSim({"--hangup-after", "1"});
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  EXPECT_EQ(nextFrame(), "rx 03 01 81 05");
  EXPECT_FALSE(driver_->isConnected());
  // The port that went away is closed at once, with one line, so that it can be opened again.
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_EQ(log_.count("The serial port has gone away; closing it"), 1u);
  EXPECT_FALSE(driver_->ziridoOutput(0, 5));
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
  EXPECT_EQ(posted_, 1);
  driver_->closePort();
  EXPECT_FALSE(driver_->openPort("sim-port")) << "the link went with the router";
  EXPECT_EQ(log_.count(kOpenFailed), 1u);
}

TEST_F(SonyPluginTest, KilledRouterFailsTheSwitchWithoutHarm) {
  openSim();
  sim_->kill(SIGKILL);
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count(kCommandFailed), 1u);
  driver_->closePort();
  EXPECT_FALSE(driver_->openPort("sim-port"));
  startSim();
  EXPECT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 1));
  EXPECT_EQ(nextFrame(), "rx 03 01 80 02");
}

// The thirteen operations through the application's own loader and driver wrapper.
TEST_F(SonyPluginTest, CoreLoaderDrivesThePluginThroughTheThirteenOperations) {
  startSim();
  PluginLoader loader;
  std::shared_ptr<MatrixZiridoer> driver = loader.load(fs::path(ZIRIDO_BIN_DIR) / "Plugins", kPluginName);
  ASSERT_NE(driver, nullptr) << ::testing::PrintToString(log_.lines());
  int changes = 0;
  auto token = NotificationCenter::defaultCenter().addObserver("Matrix Changed", nullptr,
                                                               [&](const Notification&) { ++changes; });
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(driver->numberOfInputs(), 12);
  EXPECT_EQ(driver->numberOfOutputs(), 2);
  driver->setAddress(3);
  EXPECT_EQ(driver->address(), 3);
  driver->refresh();
  EXPECT_EQ(changes, 0);

  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_TRUE(driver->isOpen());
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(changes, 1);
  driver->ziridoOutput(0, 4);
  EXPECT_EQ(nextFrame(), "rx 03 01 81 05");
  EXPECT_EQ(nextReply(), "tx 84");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(driver->outputState(0), 0);
  EXPECT_EQ(driver->outputState(1), 0);
  driver->refresh();
  EXPECT_EQ(changes, 3);

  const std::string slave = fs::read_symlink(link_).string();
  driver->closePort();
  EXPECT_FALSE(driver->isOpen());
  EXPECT_EQ(serialtest::openDescriptorsTo(slave), 0);
  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_EQ(serialtest::openDescriptorsTo(slave), 1);
  token.reset();
  driver.reset();  // dealloc closes the open port
  EXPECT_EQ(serialtest::openDescriptorsTo(slave), 0);
}

}  // namespace
}  // namespace zirido
