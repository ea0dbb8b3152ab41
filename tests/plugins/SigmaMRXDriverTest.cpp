// The Sigma MRX driver in-process against `router-sim serial sigma-mrx`: the line it sets up,
// and read time-outs, shortened from the router's 30 seconds through the driver's connection.

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/sigma-mrx/SigmaMRXSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kShortTimeout = 0.3;

class SigmaMRXDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::installKitHost();  // without deferred calls
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver_.get(),
                                                             [this](const Notification&) { ++posted_; });
    sim_ = std::make_unique<serialtest::RouterSim>(
        std::vector<std::string>{"serial", "sigma-mrx", "--link", link_.string()});
    ASSERT_TRUE(sim_->waitUntilReady());
    ASSERT_TRUE(driver_->openPort("sim-port"));
  }
  void TearDown() override { token_.reset(); }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string()};
  std::unique_ptr<SigmaMRXSerialMatrixZiridoer> driver_ = std::make_unique<SigmaMRXSerialMatrixZiridoer>();
  std::unique_ptr<serialtest::RouterSim> sim_;
  ObserverToken token_;
  int posted_ = 0;
  ConsoleLog::Capture log_;
};

// 38400 baud, 8N1, XON/XOFF sent by this side; received 0x11 and 0x13 stay data (they are the
// routing of inputs 11 and 13 in a status frame).
TEST_F(SigmaMRXDriverTest, TheLineIs38400Baud8N1AndReceivedFlowCharactersAreKept) {
  struct termios t {};
  ASSERT_EQ(::tcgetattr(driver_->connection()->openPortNumber(), &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
  EXPECT_TRUE(t.c_iflag & IXOFF);
  EXPECT_FALSE(t.c_iflag & IXON);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  EXPECT_EQ(driver_->connection()->readTimeout(), 30.0) << "the driver keeps the connection's default";
}

TEST_F(SigmaMRXDriverTest, WithoutDeferredCallsTheRefreshAfterASwitchRunsAtOnce) {
  EXPECT_TRUE(driver_->ziridoOutput(3, 12));
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(driver_->outputState(3), 12);
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 49 31 33 4f 34 0d");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 53 43 0d");
}

// A status frame one byte short: 129 bytes.
std::string shortFrameHex() {
  std::string hex = "1f";
  for (int i = 0; i < 127; ++i) hex += " 01";
  return hex + " 0d";
}

struct TimeoutCase {
  const char* name;
  std::string control;
  bool isSwitch;
  std::string line;
};

class SigmaMRXTimeoutTest : public SigmaMRXDriverTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SigmaMRXTimeoutTest, AnAnswerThatNeverCompletesFailsAtTheTimeOut) {
  const auto& c = GetParam();
  driver_->refresh();
  ASSERT_TRUE(driver_->isConnected());
  posted_ = 0;
  log_.clear();
  driver_->connection()->setReadTimeout(kShortTimeout);
  ASSERT_TRUE(sim_->control(c.control));
  const auto start = Clock::now();
  if (c.isSwitch) {
    EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  } else {
    driver_->refresh();
  }
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), kShortTimeout);
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(log_.count(c.line), 1u) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_EQ(driver_->outputState(0), 0) << "the table keeps its contents";

  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(driver_->ziridoOutput(0, 4));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(0), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigmaMRXTimeoutTest,
    ::testing::Values(TimeoutCase{"silent_refresh", "silent", false, "Response Data Length = 0"},
                      TimeoutCase{"silent_switch", "silent", true,
                                  "Command Failed (Response from matrix switcher was: <>)"},
                      TimeoutCase{"short_frame", "reply " + shortFrameHex(), false, "Response Data Length = 129"},
                      TimeoutCase{"short_switch_reply", "reply 0d 0a 4f 4b", true,
                                  "Command Failed (Response from matrix switcher was: <0d0a4f4b>)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A recorded session, replayed as a golden file (bytes in, routing out); the simulator must
// still answer as recorded.
TEST(SigmaMRXRecordedSession, ReplaysAndStillMatchesTheSimulator) {
  serialtest::installKitHost();  // without deferred calls: a switch's refresh runs at once
  serialtest::TempDir dir;
  const fs::path link = dir / "sim-port";
  serialtest::ScopedEnv sysfs{"ZIRIDO_SERIAL_SYSFS_DIR", dir.path().string()};
  serialtest::ScopedEnv extra{"ZIRIDO_EXTRA_SERIAL_PORTS", link.string()};
  ConsoleLog::Capture log;
  EXPECT_EQ(drivertest::checkRecordedSession(
                std::string(ZIRIDO_TRANSCRIPT_DIR) + "/sigma-mrx.transcript",
                []() -> std::unique_ptr<SerialMatrixZiridoer> { return std::make_unique<SigmaMRXSerialMatrixZiridoer>(); },
                {"serial", "sigma-mrx"}, link.string()),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zirido
