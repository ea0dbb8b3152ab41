// The GVG 10XL, Knox, Knox RS and K2000 drivers in-process, with the kit's port functions
// replaced by the driver test kit's port: the line settings each asks of ConfigurePort (a
// pseudo-terminal drops parity and 7-bit characters, so they are checked where the driver
// asks), the pause before every read, and open then switch with the port failing at every step
// in turn. One row per driver.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plugins/gvg-10xl-ascii/GVG10XLASCIISerialMatrixZiridoer.hpp"
#include "plugins/k2000/CK2000SerialMatrixZiridoer.hpp"
#include "plugins/knox-rs/KnoxRSSerialMatrixZiridoer.hpp"
#include "plugins/knox/KnoxSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/SimulatedPortFixture.hpp"

namespace zirido {
namespace {

using drivertest::FaultInjectingPort;
using drivertest::PortStep;
using serialtest::kCommandFailed;
using serialtest::kOpenFailed;

struct DriverRow {
  const char* name;
  std::function<std::unique_ptr<CMatrixZiridoer>()> make;
  std::vector<std::string> simulator;  // router-sim arguments before "--link"
  SerialLineSettings line;
  std::int32_t output;
  std::int32_t input;
  // A failed refresh leaves the whole table as it was (K2000 still stores the outputs that
  // did answer).
  bool refreshAllOrNothing;
};
void PrintTo(const DriverRow& row, std::ostream* os) { *os << row.name; }

// Records like the kit's port but does not wait out the pauses, so that sweeping the many
// steps of an 8-output refresh stays quick (the pauses are checked on their own). A read made
// to fail still takes in the router's reply, as a reply lost on the line would be: without the
// pause it could otherwise arrive after the next command's flush and pass for its answer.
class QuickPort : public FaultInjectingPort {
 public:
  using FaultInjectingPort::FaultInjectingPort;
  void pause(std::chrono::microseconds) override { FaultInjectingPort::pause(std::chrono::microseconds(0)); }
  bool readBytes(int fd, std::int32_t count, std::uint8_t* buffer, double timeoutSeconds) override {
    if (FaultInjectingPort::readBytes(fd, count, buffer, timeoutSeconds)) return true;
    if (steps().back().failed) {
      std::vector<std::uint8_t> lost(static_cast<std::size_t>(count));
      SerialPortIo::readBytes(fd, count, lost.data(), timeoutSeconds);
    }
    return false;
  }
};

// Whether a write or a read failed among the steps numbered after `from`, up to `to`: a failed
// flush or pause goes unnoticed, as on a real port.
bool exchangeFailed(const FaultInjectingPort& port, int from, int to) {
  for (const auto& step : port.steps()) {
    if (step.number > from && step.number <= to && step.failed &&
        (step.kind == PortStep::Kind::Write || step.kind == PortStep::Kind::Read))
      return true;
  }
  return false;
}

class SerialDriverSweepTest : public plugintest::SimulatedPortFixture<::testing::TestWithParam<DriverRow>> {
 protected:
  void SetUp() override {
    SimulatedPortFixture::SetUp();
    startSimWith(GetParam().simulator);
  }
  std::unique_ptr<CMatrixZiridoer> makeDriver() { return counted(GetParam().make()); }
};

TEST_P(SerialDriverSweepTest, OpeningAsksForTheLineSettingsAndEveryReadWaitsTwentyMilliseconds) {
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_EQ(port.configured(), std::vector<SerialLineSettings>{GetParam().line});
  ASSERT_TRUE(driver->ziridoOutput(GetParam().output, GetParam().input));
  int reads = 0;
  const PortStep* lastWrite = nullptr;
  std::chrono::microseconds paused{0};
  for (const auto& step : port.steps()) {
    if (step.kind == PortStep::Kind::Write) {
      lastWrite = &step;
      paused = {};
    } else if (step.kind == PortStep::Kind::Pause) {
      paused += step.pause;
    } else if (step.kind == PortStep::Kind::Read) {
      ++reads;
      ASSERT_NE(lastWrite, nullptr);
      EXPECT_GE(paused, std::chrono::milliseconds(20)) << "read step " << step.number;
      EXPECT_GE(step.startedAt - lastWrite->endedAt, 0.020) << "read step " << step.number;
    }
  }
  EXPECT_GT(reads, 1);
}

// Open and one switch (with the refresh after it), the port failing at every step in turn,
// once or from then on: a failure is reported as one, the table is never half-updated where
// the protocol reads it whole, states stay within the router, and no descriptor stays open.
TEST_P(SerialDriverSweepTest, EveryStepOfOpenAndSwitchFailedIsReportedAndLeavesNothingOpen) {
  const DriverRow& row = GetParam();
  int cleanSteps = 0;
  {
    QuickPort port;
    auto driver = makeDriver();
    ASSERT_TRUE(driver->openPort("sim-port"));
    ASSERT_TRUE(driver->ziridoOutput(row.output, row.input));
    driver->closePort();
    cleanSteps = port.stepCount();
  }
  for (const auto fault : {FaultInjectingPort::Fault::Once, FaultInjectingPort::Fault::Unplugged}) {
    int runs = 0;
    for (int failAt = 1; failAt <= cleanSteps + 1; ++failAt, ++runs) {
      QuickPort port(failAt, fault);
      SCOPED_TRACE("port failing at step " + std::to_string(failAt));
      log_.clear();
      auto driver = makeDriver();
      const bool opened = driver->openPort("sim-port");
      // Only a failed open fails opening; a failed settings change is not reported back.
      EXPECT_EQ(opened, failAt != 1);
      EXPECT_EQ(port.openDescriptors(), opened ? 1 : 0);
      EXPECT_EQ(log_.count(kOpenFailed), opened ? 0u : 1u);
      const int openSteps = port.stepCount();
      const bool openExchangeFailed = exchangeFailed(port, 2, openSteps);
      if (opened) {
        EXPECT_EQ(driver->isConnected(), !openExchangeFailed);
        EXPECT_EQ(log_.count(kCommandFailed), openExchangeFailed ? 1u : 0u);
        EXPECT_EQ(posted_, 1);
      }

      std::vector<std::int32_t> before;
      for (std::int32_t o = 0; o < driver->numberOfOutputs(); ++o) before.push_back(driver->outputState(o));
      posted_ = 0;
      log_.clear();
      const bool switched = driver->ziridoOutput(row.output, row.input);
      const bool switchFailed = exchangeFailed(port, openSteps, port.stepCount());
      if (!opened) {
        EXPECT_FALSE(switched);
        EXPECT_EQ(posted_, 0);
      } else {
        EXPECT_EQ(posted_, 1);
        // A fault anywhere in the switch or the refresh after it leaves the driver disconnected
        // with the failure line; without one the switch is made.
        EXPECT_EQ(driver->isConnected(), !switchFailed);
        EXPECT_EQ(log_.count(kCommandFailed), switchFailed ? 1u : 0u);
        EXPECT_TRUE(switched || switchFailed);
        if (!switched && row.refreshAllOrNothing) {
          for (std::int32_t o = 0; o < driver->numberOfOutputs(); ++o)
            EXPECT_EQ(driver->outputState(o), before[static_cast<std::size_t>(o)]);
        }
      }
      for (std::int32_t o = 0; o < driver->numberOfOutputs(); ++o) {
        EXPECT_GE(driver->outputState(o), -1);
        EXPECT_LT(driver->outputState(o), driver->numberOfInputs());
      }
      token_.reset();
      driver.reset();
      EXPECT_EQ(port.openDescriptors(), 0);
      // The simulator prints every byte it exchanges: its transcript is read after each run,
      // or a sweep of hundreds of runs fills its stdout pipe and it stops answering the port.
      ASSERT_TRUE(sim_->sync().has_value()) << "the simulator no longer answers its control input";
      if (!port.injected()) break;
    }
    EXPECT_EQ(runs, cleanSteps) << "every step failed once, then a clean run";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialDriverSweepTest,
                         ::testing::Values(DriverRow{"GVG_10XL_12x1",
                                                     [] {
                                                       return std::make_unique<GVG10XLASCIISerialMatrixZiridoer>();
                                                     },
                                                     {"serial", "gvg-10xl-ascii", "--routing", "3"},
                                                     {38400, 'o', 7, 1, 'n'},
                                                     0,
                                                     7,
                                                     true},
                                           DriverRow{"Knox_8x8",
                                                     [] { return std::make_unique<KnoxSerialMatrixZiridoer>(); },
                                                     {"serial", "knox", "--routing", "3,4"},
                                                     {19200, 'n', 8, 1, 'n'},
                                                     1,
                                                     5,
                                                     true},
                                           DriverRow{"Knox_RS_8x8",
                                                     [] { return std::make_unique<KnoxRSSerialMatrixZiridoer>(); },
                                                     {"serial", "knox-rs", "--routing", "3,4,5,6,7,8,1,2"},
                                                     {9600, 'n', 8, 1, 'n'},
                                                     1,
                                                     5,
                                                     true},
                                           DriverRow{"K2000_8x8",
                                                     [] { return std::make_unique<CK2000SerialMatrixZiridoer>(); },
                                                     {"serial", "k2000", "--routing", "3,4,5,6,7,8,1,2"},
                                                     {9600, 'n', 8, 1, 'n'},
                                                     5,
                                                     3,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zirido
