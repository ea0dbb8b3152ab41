// The Evertz driver in-process, with the kit's port functions replaced by the driver test kit's
// port: what it asks of ConfigurePort and of the pause, a table of failing steps through a
// refresh of 32 interrogations, and a recorded session replayed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/evertz/CEvertzSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/SimulatedPortFixture.hpp"

namespace zirido {
namespace {

using serialtest::kCommandFailed;
using serialtest::kOpenFailed;
namespace fs = std::filesystem;
using drivertest::FaultInjectingPort;
using drivertest::PortStep;

class EvertzDriverTest : public plugintest::SimulatedPortFixture<> {
 protected:
  std::unique_ptr<CEvertzSerialMatrixZiridoer> makeDriver() { return counted(std::make_unique<CEvertzSerialMatrixZiridoer>()); }
  void startSim() { startSimWith({"serial", "evertz"}); }
  static int count(const FaultInjectingPort& port, PortStep::Kind kind, bool failed) {
    return static_cast<int>(std::count_if(port.steps().begin(), port.steps().end(),
                                          [&](const PortStep& s) { return s.kind == kind && s.failed == failed; }));
  }

};

TEST_F(EvertzDriverTest, OpeningAsksFor38400Baud8DataBitsNoParity1StopBitNoFlowControl) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_EQ(port.configured(), std::vector<SerialLineSettings>{(SerialLineSettings{38400, 'n', 8, 1, 'n'})});
}

// Each command is followed by 20 ms before the first byte of its answer is read.
TEST_F(EvertzDriverTest, EveryReplyIsReadNoSoonerThan20MsAfterItsCommand) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  ASSERT_TRUE(driver->ziridoOutput(2, 3));
  const auto gaps = drivertest::commandGaps(port);
  for (const auto& gap : gaps) {
    EXPECT_GE(gap.paused, std::chrono::milliseconds(20));
    EXPECT_GE(gap.seconds, 0.020);
  }
  EXPECT_EQ(gaps.size(), 65u) << "opening's interrogations, the switch, the interrogations after it";
}

// Step numbers while opening: 1 open, 2 configure, then for interrogation k (0-based) from
// 3 + 14k: flush, write, pause and 11 one-byte reads of ".AV001,001\r".
constexpr int interrogationStep(int k) { return 3 + 14 * k; }

struct StepCase {
  const char* name;
  int failAt;
  FaultInjectingPort::Fault fault;
  bool opened;
  bool connected;
  int writes;       // writes that went out
  int failedReads;  // reads failed by the port
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class EvertzFailingStepTest : public EvertzDriverTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(EvertzFailingStepTest, AFailedStepIsReportedOnceAndTheNextExchangeWorks) {
  const auto& c = GetParam();
  startSim();
  {
    FaultInjectingPort port(c.failAt, c.fault);
    auto driver = makeDriver();
    EXPECT_EQ(driver->openPort("sim-port"), c.opened);
    EXPECT_EQ(driver->isConnected(), c.connected);
    EXPECT_EQ(count(port, PortStep::Kind::Write, false), c.writes);
    EXPECT_EQ(count(port, PortStep::Kind::Read, true), c.failedReads);
    EXPECT_EQ(log_.count(kOpenFailed), c.opened ? 0u : 1u);
    EXPECT_EQ(log_.count(kCommandFailed), c.opened && !c.connected ? 1u : 0u);
    EXPECT_EQ(posted_, c.opened ? 1 : 0);
    if (c.fault == FaultInjectingPort::Fault::Once && c.opened) {
      EXPECT_TRUE(driver->ziridoOutput(7, 9));
      EXPECT_TRUE(driver->isConnected());
      EXPECT_EQ(driver->outputState(7), 9);
    }
    driver.reset();
    EXPECT_EQ(port.openDescriptors(), 0);
  }
}

using Fault = FaultInjectingPort::Fault;
INSTANTIATE_TEST_SUITE_P(
    Table, EvertzFailingStepTest,
    ::testing::Values(StepCase{"open", 1, Fault::Once, false, false, 0, 0},
                      // A failed settings change or flush goes unnoticed, as on the real port.
                      StepCase{"configure", 2, Fault::Once, true, true, 32, 0},
                      StepCase{"first_flush", interrogationStep(0), Fault::Once, true, true, 32, 0},
                      // A failed send does not stop the refresh; it ends reported as failed.
                      StepCase{"first_write", interrogationStep(0) + 1, Fault::Once, true, false, 31, 0},
                      // A byte that does not come ends the refresh at once.
                      StepCase{"first_read", interrogationStep(0) + 3, Fault::Once, true, false, 1, 1},
                      StepCase{"read_mid_line", interrogationStep(5) + 3 + 5, Fault::Once, true, false, 6, 1},
                      StepCase{"last_carriage_return", interrogationStep(31) + 3 + 10, Fault::Once, true, false, 32, 1},
                      // Unplugged from the eleventh write on: every later send fails, no read is made.
                      StepCase{"unplugged_at_write_11", interrogationStep(10) + 1, Fault::Unplugged, true, false, 10,
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EvertzDriverTest, RecordedSessionReplaysAndStillMatchesTheSimulator) {
  EXPECT_EQ(
      drivertest::checkRecordedSession(
          std::string(ZIRIDO_TRANSCRIPT_DIR) + "/evertz.transcript",
          [this]() -> std::unique_ptr<CMatrixZiridoer> { return makeDriver(); }, {"serial", "evertz"}, link_.string()),
      std::vector<std::string>{});
}

}  // namespace
}  // namespace zirido
