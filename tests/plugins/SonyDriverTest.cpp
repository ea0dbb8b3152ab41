// The Sony driver in-process, with the kit's port functions replaced by the driver test kit's
// port: what it asks of ConfigurePort and of the pause, every step failed once, and recorded
// sessions replayed.

#include <gtest/gtest.h>

#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/sony/CSonySerialMatrixZiridoer.hpp"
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

class SonyDriverTest : public plugintest::SimulatedPortFixture<> {
 protected:
  std::unique_ptr<CSonySerialMatrixZiridoer> makeDriver() { return counted(std::make_unique<CSonySerialMatrixZiridoer>()); }
  void startSim() { startSimWith({"serial", "sony"}); }

};

// A pseudo-terminal drops parity, so the odd parity is checked where the driver asks for it.
TEST_F(SonyDriverTest, OpeningAsksFor38400BaudOddParity8DataBits1StopBitNoFlowControl) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  const SerialLineSettings expected{38400, 'o', 8, 1, 'n'};
  EXPECT_EQ(port.configured(), std::vector<SerialLineSettings>{expected});
}

// The router needs 20 ms after a command before its answer is read.
TEST_F(SonyDriverTest, TheReplyIsReadNoSoonerThan20MsAfterTheCommand) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  ASSERT_TRUE(driver->ziridoOutput(0, 4));
  const auto& steps = port.steps();
  const auto write =
      std::find_if(steps.begin(), steps.end(), [](const PortStep& s) { return s.kind == PortStep::Kind::Write; });
  const auto read = std::find_if(write, steps.end(), [](const PortStep& s) { return s.kind == PortStep::Kind::Read; });
  ASSERT_NE(read, steps.end());
  std::chrono::microseconds paused{0};
  for (auto step = write; step != read; ++step) paused += step->pause;
  EXPECT_GE(paused, std::chrono::milliseconds(20));
  EXPECT_GE(read->startedAt - write->endedAt, 0.020);
}

// Open, two switches and close, with the port failing at every step in turn: a failure is
// reported as one, the driver ends consistent and keeps no descriptor.
TEST_F(SonyDriverTest, EveryStepOfOpenAndSwitchFailedOnceIsReportedAndLeavesNothingOpen) {
  startSim();
  for (const auto fault : {FaultInjectingPort::Fault::Once, FaultInjectingPort::Fault::Unplugged}) {
    const int runs = drivertest::sweepFailingSteps(fault, [&](FaultInjectingPort& port) {
      log_.clear();
      auto driver = makeDriver();
      const bool opened = driver->openPort("sim-port");
      SCOPED_TRACE("port failing at step " + std::to_string(port.stepCount()));
      // Only a failed open fails opening; a failed settings change is not reported back.
      const bool openFailed = !port.steps().empty() && port.steps().front().failed;
      EXPECT_EQ(opened, !openFailed);
      EXPECT_EQ(driver->isOpen(), opened);
      EXPECT_EQ(port.openDescriptors(), opened ? 1 : 0);
      EXPECT_EQ(log_.count(kOpenFailed), opened ? 0u : 1u);
      EXPECT_EQ(posted_, opened ? 1 : 0);

      int expectedPosts = posted_;
      std::size_t expectedFailures = 0;
      for (const auto& [output, input] : {std::pair{0, 4}, std::pair{1, 11}}) {
        const int before = port.stepCount();
        const bool switched = driver->ziridoOutput(output, input);
        if (!opened) {
          EXPECT_FALSE(switched);
          continue;
        }
        // A failed flush or pause goes unnoticed; a failed write or read fails the switch.
        bool mattered = false;
        for (const auto& step : port.steps()) {
          mattered |= step.number > before && step.failed &&
                      (step.kind == PortStep::Kind::Write || step.kind == PortStep::Kind::Read);
        }
        EXPECT_EQ(switched, !mattered);
        EXPECT_EQ(driver->isConnected(), switched);
        ++expectedPosts;
        if (!switched) ++expectedFailures;
        EXPECT_EQ(driver->outputState(0), 0);
        EXPECT_EQ(driver->outputState(1), 0);
      }
      EXPECT_EQ(posted_, expectedPosts);
      EXPECT_EQ(log_.count(kCommandFailed), expectedFailures);
      driver.reset();
      EXPECT_EQ(port.openDescriptors(), 0);
    });
    // open, configure, then flush, write, pause, read for each switch, and close: 11 steps.
    EXPECT_EQ(runs, 12);
  }
}

// Recorded sessions, replayed as golden files: the driver must send the recorded bytes and
// report the recorded results when the router answers as recorded; and the simulator must
// still answer as recorded, or the golden file no longer describes the router.
TEST_F(SonyDriverTest, RecordedSessionsReplayAndStillMatchTheSimulator) {
  EXPECT_EQ(
      drivertest::checkRecordedSession(
          std::string(ZIRIDO_TRANSCRIPT_DIR) + "/sony.transcript",
          [this]() -> std::unique_ptr<CMatrixZiridoer> { return makeDriver(); }, {"serial", "sony"}, link_.string()),
      std::vector<std::string>{});
}

}  // namespace
}  // namespace zirido
