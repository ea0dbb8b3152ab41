// The Triton driver in-process, with the kit's port functions replaced by the driver test
// kit's port: what it asks of ConfigurePort, the pause before each read, the spacing of the
// 32x32's status queries, every step failed once, and recorded sessions replayed.

#include <gtest/gtest.h>

#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/triton/CTritonSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/SimulatedPortFixture.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using drivertest::FaultInjectingPort;
using drivertest::PortStep;

const triton::Model& model(std::string_view name) { return triton::kModels.at(triton::modelIndex(name)); }

class TritonDriverTest : public plugintest::SimulatedPortFixture<::testing::TestWithParam<const triton::Model*>> {
 protected:
  std::unique_ptr<CTritonSerialMatrixZiridoer> makeDriver(const triton::Model& row) {
    return counted(std::make_unique<CTritonSerialMatrixZiridoer>(row));
  }
  void startSim(const triton::Model& row) { startSimWith({"serial", "triton", "--variant", std::string(row.name)}); }
  // Lets the next status query start at once, where the model spaces them.
  static void skipSpacing(CTritonSerialMatrixZiridoer& driver) {
    driver.setNextRefreshMinimumDate(CTritonSerialMatrixZiridoer::Clock::now());
  }
};

// A pseudo-terminal cannot show every line setting, so they are checked where the driver asks.
TEST_P(TritonDriverTest, OpeningAsks19200BaudNoParity8DataBits1StopBitNoFlowControl) {
  startSim(*GetParam());
  FaultInjectingPort port;
  auto driver = makeDriver(*GetParam());
  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_EQ(port.configured(), (std::vector<SerialLineSettings>{{19200, 'n', 8, 1, 'n'}}));
}

// Every answer is read no sooner than 20 ms after its command went out.
TEST_P(TritonDriverTest, EveryReplyIsReadNoSoonerThan20MsAfterItsCommand) {
  startSim(*GetParam());
  FaultInjectingPort port;
  auto driver = makeDriver(*GetParam());
  ASSERT_TRUE(driver->openPort("sim-port"));
  skipSpacing(*driver);
  ASSERT_TRUE(driver->ziridoOutput(1, 2));
  int pairs = 0;
  const auto& steps = port.steps();
  for (auto write = steps.begin(); write != steps.end(); ++write) {
    if (write->kind != PortStep::Kind::Write) continue;
    const auto read =
        std::find_if(write, steps.end(), [](const PortStep& s) { return s.kind == PortStep::Kind::Read; });
    ASSERT_NE(read, steps.end());
    std::chrono::microseconds paused{0};
    for (auto step = write; step != read; ++step) paused += step->pause;
    EXPECT_GE(paused, std::chrono::milliseconds(20));
    EXPECT_GE(read->startedAt - write->endedAt, 0.020);
    ++pairs;
  }
  // The opening's query, each crosspoint command, the switch's query.
  EXPECT_EQ(pairs, static_cast<int>(GetParam()->switchCodes.codes().size()) + 2);
}

// Open, one switch and close with the port failing at every step in turn: a failure is
// reported as one, the result follows the acknowledgements, and no descriptor stays open.
TEST_P(TritonDriverTest, EveryStepFailedIsReportedAndLeavesNothingOpen) {
  const triton::Model& row = *GetParam();
  startSim(row);
  const std::size_t commands = row.switchCodes.codes().size();
  for (const auto fault : {FaultInjectingPort::Fault::Once, FaultInjectingPort::Fault::Unplugged}) {
    const int runs = drivertest::sweepFailingSteps(fault, [&](FaultInjectingPort& port) {
      log_.clear();
      auto driver = makeDriver(row);
      const bool opened = driver->openPort("sim-port");
      SCOPED_TRACE("port failing at step " + std::to_string(port.stepCount()));
      const bool openFailed = !port.steps().empty() && port.steps().front().failed;
      EXPECT_EQ(opened, !openFailed);
      EXPECT_EQ(port.openDescriptors(), opened ? 1 : 0);
      EXPECT_EQ(posted_, opened ? 1 : 0);
      // The failure lines, each counted once where both failures share their line.
      const auto lines = [&] {
        return log_.count(row.statusFailedLine) +
               (row.switchFailedLine == row.statusFailedLine ? 0 : log_.count(row.switchFailedLine));
      };
      const std::size_t afterOpen = lines();

      skipSpacing(*driver);
      const int before = port.stepCount();
      const bool switched = driver->ziridoOutput(3, 6);
      if (!opened) {
        EXPECT_FALSE(switched);
        return;
      }
      // One exchange per write: it counts when the write and the read after it both went through.
      std::vector<bool> exchanges;
      for (const auto& step : port.steps()) {
        if (step.number <= before) continue;
        if (step.kind == PortStep::Kind::Write) exchanges.push_back(!step.failed);
        if (step.kind == PortStep::Kind::Read) exchanges.back() = exchanges.back() && !step.failed;
      }
      bool acknowledged = false;
      for (std::size_t i = 0; i < commands && i < exchanges.size(); ++i) acknowledged |= exchanges[i];
      EXPECT_EQ(switched, acknowledged);
      const bool refreshed = switched && exchanges.size() == commands + 1 && exchanges.back();
      EXPECT_EQ(driver->isConnected(), refreshed);
      EXPECT_EQ(posted_, 2);
      EXPECT_EQ(lines() - afterOpen, refreshed ? 0u : 1u) << ::testing::PrintToString(log_.lines());
      if (refreshed) {
        EXPECT_EQ(driver->outputState(3), 6);
      }
      for (std::int32_t output = 0; output < row.outputs; ++output) {
        ASSERT_GE(driver->outputState(output), 0);
        ASSERT_LT(driver->outputState(output), row.inputs);
      }
      driver.reset();
      EXPECT_EQ(port.openDescriptors(), 0);
    });
    // open, configure, 4 steps per exchange (flush, write, pause, read), close.
    EXPECT_EQ(runs, static_cast<int>(2 + 4 * (commands + 2) + 1 + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TritonDriverTest, ::testing::Values(&model("32x32"), &model("64x64"), &model("8x8")),
                         [](const auto& info) { return "triton_" + std::string(info.param->name); });

// The 32x32 router needs a second between the starts of two status queries.
TEST_F(TritonDriverTest, The32x32sStatusQueriesStartAtLeastOneSecondApart) {
  const triton::Model& row = model("32x32");
  startSim(row);
  FaultInjectingPort port;
  auto driver = makeDriver(row);
  ASSERT_TRUE(driver->openPort("sim-port"));
  driver->refresh();
  ASSERT_TRUE(driver->ziridoOutput(0, 1));
  std::vector<double> queries;
  for (const auto& step : port.steps()) {
    if (step.kind == PortStep::Kind::Write) queries.push_back(step.startedAt);
  }
  // open's query, refresh's query, two crosspoint commands, the switch's query.
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_GE(queries[1] - queries[0], 1.0);
  EXPECT_GE(queries[4] - queries[1], 1.0);
  EXPECT_LT(queries[3] - queries[2], 1.0) << "crosspoint commands are not spaced";
  EXPECT_EQ(posted_, 3);
}

// Recorded sessions, replayed as golden files: the driver sends the recorded bytes and reports
// the recorded results; and the simulator still answers as recorded.
class TritonTranscriptTest : public TritonDriverTest {};

TEST_P(TritonTranscriptTest, RecordedSessionReplaysAndStillMatchesTheSimulator) {
  const triton::Model& row = *GetParam();
  EXPECT_EQ(drivertest::checkRecordedSession(
                std::string(ZIRIDO_TRANSCRIPT_DIR) + "/triton-" + std::string(row.name) + ".transcript",
                [this, &row]() -> std::unique_ptr<CMatrixZiridoer> { return makeDriver(row); },
                {"serial", "triton", "--variant", std::string(row.name)}, link_.string()),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Models, TritonTranscriptTest,
                         ::testing::Values(&model("32x32"), &model("64x64"), &model("8x8")),
                         [](const auto& info) { return "triton_" + std::string(info.param->name); });

}  // namespace
}  // namespace zirido
