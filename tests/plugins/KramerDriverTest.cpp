// The Kramer driver in-process, with the kit's port functions replaced by the driver test kit's
// port: what it asks of ConfigurePort and of the pause, every step failed once, and a recorded
// session replayed.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/kramer/CKramerSerialMatrixZiridoer.hpp"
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

class KramerDriverTest : public plugintest::SimulatedPortFixture<> {
 protected:
  std::unique_ptr<CKramerSerialMatrixZiridoer> makeDriver() { return counted(std::make_unique<CKramerSerialMatrixZiridoer>()); }
  void startSim() { startSimWith({"serial", "kramer"}); }

};

TEST_F(KramerDriverTest, OpeningAsksFor1200Baud8DataBitsNoParity1StopBitNoFlowControl) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  EXPECT_EQ(port.configured(), std::vector<SerialLineSettings>{(SerialLineSettings{1200, 'n', 8, 1, 'n'})});
}

// The router needs 20 ms after each command before its answer is read: the switch and the
// status query that follows it.
TEST_F(KramerDriverTest, EveryReplyIsReadNoSoonerThan20MsAfterItsCommand) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  ASSERT_TRUE(driver->ziridoOutput(0, 4));
  const auto gaps = drivertest::commandGaps(port);
  for (const auto& gap : gaps) {
    EXPECT_GE(gap.paused, std::chrono::milliseconds(20));
    EXPECT_GE(gap.seconds, 0.020);
  }
  EXPECT_EQ(gaps.size(), 3u) << "opening's query, the switch, the query after it";
}

// Open, two switches, a refresh and close, with the port failing at every step in turn: each
// call that meets a failed write or read reports it once, and the driver keeps no descriptor.
TEST_F(KramerDriverTest, EveryStepFailedIsReportedOnceAndLeavesNothingOpen) {
  startSim();
  for (const auto fault : {FaultInjectingPort::Fault::Once, FaultInjectingPort::Fault::Unplugged}) {
    const int runs = drivertest::sweepFailingSteps(fault, [&](FaultInjectingPort& port) {
      log_.clear();
      SCOPED_TRACE("port failing at step " + std::to_string(port.stepCount()));
      // Whether a write or read failed from step `from` on.
      const auto exchangeFailedAfter = [&](int from) {
        return std::any_of(port.steps().begin(), port.steps().end(), [&](const PortStep& s) {
          return s.number > from && s.failed && (s.kind == PortStep::Kind::Write || s.kind == PortStep::Kind::Read);
        });
      };
      auto driver = makeDriver();
      const bool opened = driver->openPort("sim-port");
      const bool openFailed = !port.steps().empty() && port.steps().front().failed;
      EXPECT_EQ(opened, !openFailed);
      EXPECT_EQ(log_.count(kOpenFailed), opened ? 0u : 1u);
      std::size_t failures = opened && exchangeFailedAfter(0) ? 1 : 0;
      EXPECT_EQ(driver->isConnected(), opened && failures == 0);

      for (const auto& [output, input] : {std::pair{0, 4}, std::pair{1, 6}}) {
        const int before = port.stepCount();
        const auto earlier = std::vector<std::int32_t>{driver->outputState(0), driver->outputState(1)};
        const bool switched = driver->ziridoOutput(output, input);
        if (!opened) {
          EXPECT_FALSE(switched);
          continue;
        }
        // flush, write, pause, read: the switch; the rest is the status query after it.
        const bool switchFailed = std::any_of(port.steps().begin(), port.steps().end(), [&](const PortStep& s) {
          return s.number > before && s.number <= before + 4 && s.failed &&
                 (s.kind == PortStep::Kind::Write || s.kind == PortStep::Kind::Read);
        });
        EXPECT_EQ(switched, !switchFailed);
        const bool callFailed = exchangeFailedAfter(before);
        EXPECT_EQ(driver->isConnected(), !callFailed);
        if (callFailed) ++failures;
        const auto now = std::vector<std::int32_t>{driver->outputState(0), driver->outputState(1)};
        if (callFailed) {
          EXPECT_EQ(now, earlier) << "a failed exchange changes no routing";
        } else {
          EXPECT_EQ(now[static_cast<std::size_t>(output)], input);
        }
      }
      EXPECT_EQ(posted_, opened ? 3 : 0);
      EXPECT_EQ(log_.count(kCommandFailed), failures);
      driver.reset();
      EXPECT_EQ(port.openDescriptors(), 0);
    });
    // open, configure, then flush, write, pause, read for opening's query and for each
    // switch and its query, and close: 23 steps.
    EXPECT_EQ(runs, 24);
  }
}

TEST_F(KramerDriverTest, RecordedSessionReplaysAndStillMatchesTheSimulator) {
  EXPECT_EQ(
      drivertest::checkRecordedSession(
          std::string(ZIRIDO_TRANSCRIPT_DIR) + "/kramer.transcript",
          [this]() -> std::unique_ptr<CMatrixZiridoer> { return makeDriver(); }, {"serial", "kramer"}, link_.string()),
      std::vector<std::string>{});
}

// Recording is refused where CI=true: the golden file (here a copy with a byte the simulator
// would not send) stays as it is, no driver is made and the check fails with the reason.
TEST_F(KramerDriverTest, RecordingIsRefusedUnderCI) {
  std::ifstream in(std::string(ZIRIDO_TRANSCRIPT_DIR) + "/kramer.transcript");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("tx 30 81 30 82");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "tx 30 83 30 82");
  const fs::path copy = dir_ / "kramer.transcript";
  std::ofstream(copy) << text;
  int drivers = 0;
  const auto makeDriver = [&]() -> std::unique_ptr<CMatrixZiridoer> {
    ++drivers;
    return std::make_unique<CKramerSerialMatrixZiridoer>();
  };
  for (const char* ci : {"true", "TRUE", "1"}) {
    serialtest::ScopedEnv record{"ZIRIDO_RECORD_TRANSCRIPTS", "1"};
    serialtest::ScopedEnv underCi{"CI", std::string(ci)};
    const auto problems = drivertest::checkRecordedSession(copy.string(), makeDriver, {"serial", "kramer"}, link_.string());
    ASSERT_EQ(problems.size(), 1u) << ci;
    EXPECT_NE(problems[0].find("refused under CI=true"), std::string::npos) << problems[0];
  }
  EXPECT_EQ(drivers, 0);
  std::ifstream after(copy);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), text);
  // Without CI the same copy is checked, and its wrong byte found.
  serialtest::ScopedEnv noCi{"CI", std::nullopt};
  serialtest::ScopedEnv noRecord{"ZIRIDO_RECORD_TRANSCRIPTS", std::nullopt};
  EXPECT_FALSE(drivertest::checkRecordedSession(copy.string(), makeDriver, {"serial", "kramer"}, link_.string()).empty());
}

}  // namespace
}  // namespace zirido
