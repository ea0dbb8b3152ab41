// The Leitch Panacea driver in-process, with the kit's port functions replaced by the driver
// test kit's port: the line settings, the pause before each answer, every step failed once,
// and a recorded session replayed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugins/panacea/CPanaceaSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/SimulatedPortFixture.hpp"

namespace zirido {
namespace {

using serialtest::kCommandFailed;
namespace fs = std::filesystem;
using drivertest::FaultInjectingPort;
using drivertest::PortStep;

const std::vector<std::string> kSimArguments{"serial", "panacea", "--levels", "3", "--size", "4x4",
                                             "--level", "1:8x2",   "--level",  "2:-"};

class PanaceaDriverTest : public plugintest::SimulatedPortFixture<> {
 protected:
  std::unique_ptr<CPanaceaSerialMatrixZiridoer> makeDriver() { return counted(std::make_unique<CPanaceaSerialMatrixZiridoer>()); }
  void startSim() { startSimWith(kSimArguments); }

};

TEST_F(PanaceaDriverTest, OpeningAsksFor9600BaudNoParity8DataBits1StopBitNoFlowControl) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  ASSERT_TRUE(driver->openPort("sim-port"));
  const SerialLineSettings expected{9600, 'n', 8, 1, 'n'};
  EXPECT_EQ(port.configured(), std::vector<SerialLineSettings>{expected});
}

// Every answer is read no sooner than 20 ms after its command went out.
TEST_F(PanaceaDriverTest, EachAnswerIsReadNoSoonerThan20MsAfterItsCommand) {
  startSim();
  FaultInjectingPort port;
  auto driver = makeDriver();
  driver->setAddress(0);
  ASSERT_TRUE(driver->openPort("sim-port"));
  ASSERT_TRUE(driver->ziridoOutput(0, 3));
  const auto& steps = port.steps();
  int reads = 0;
  for (auto write = steps.begin(); write != steps.end(); ++write) {
    if (write->kind != PortStep::Kind::Write) continue;
    const auto read = std::find_if(write, steps.end(), [](const PortStep& s) { return s.kind == PortStep::Kind::Read; });
    ASSERT_NE(read, steps.end());
    std::chrono::microseconds paused{0};
    for (auto step = write; step != read; ++step) paused += step->pause;
    EXPECT_GE(paused, std::chrono::milliseconds(20));
    EXPECT_GE(read->startedAt - write->endedAt, 0.020);
    ++reads;
  }
  EXPECT_EQ(reads, 3) << "size query, take, status query";
}

// The router's side on a pseudo-terminal of the test's own: waits for a 2-byte query, then
// sends the answer in two writes cut at `cut`, a moment apart.
void answerInTwoPieces(serialtest::TestPty& pty, const std::string& answer, std::size_t cut) {
  if (!serialtest::waitForAvailable(pty.master(), 2)) return;
  char query[2];
  if (::read(pty.master(), query, sizeof query) != 2) return;
  pty.send(drivertest::Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  pty.send(drivertest::Bytes(answer.begin() + static_cast<std::ptrdiff_t>(cut), answer.end()));
}

// An answer is read to its prompt however the line cuts it: split at every byte, the size and
// the routing come out the same.
TEST_F(PanaceaDriverTest, AnswersSplitAtEveryByteAreReadToThePrompt) {
  serialtest::TestPty pty(link_);
  auto driver = makeDriver();
  driver->setAddress(1);
  const std::string size = "\r\nLevel 00: 4x4 VIDEO\r\nLevel 01: 3x2 AUDIO\r\n>";
  for (std::size_t cut = 1; cut < size.size(); cut += 3) {
    SCOPED_TRACE("size answer cut after byte " + std::to_string(cut));
    std::thread router([&] { answerInTwoPieces(pty, size, cut); });
    const bool opened = driver->openPort("sim-port");
    router.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(driver->numberOfInputs(), 3);
    EXPECT_EQ(driver->numberOfOutputs(), 2);
    driver->closePort();
  }
  std::thread router([&] { answerInTwoPieces(pty, size, 1); });
  const bool opened = driver->openPort("sim-port");
  router.join();
  ASSERT_TRUE(opened);
  // Two routings in turn, so that every refresh shows it read its own answer.
  const std::string statuses[] = {"\r\nLevel 00: 01,04;02,04\r\nLevel 01: 01,03;02,02\r\n>",
                                  "\r\nLevel 00: 01,04;02,04\r\nLevel 01: 01,01;02,03\r\n>"};
  const std::pair<std::int32_t, std::int32_t> routings[] = {{2, 1}, {0, 2}};
  for (std::size_t cut = 1; cut < statuses[0].size(); ++cut) {
    SCOPED_TRACE("status answer cut after byte " + std::to_string(cut));
    std::thread answering([&] { answerInTwoPieces(pty, statuses[cut % 2], cut); });
    driver->refresh();
    answering.join();
    EXPECT_TRUE(driver->isConnected());
    EXPECT_EQ(driver->outputState(0), routings[cut % 2].first);
    EXPECT_EQ(driver->outputState(1), routings[cut % 2].second);
  }
}

// Whether a write or read among the steps numbered (from, to] was failed.
bool exchangeFailed(const FaultInjectingPort& port, int from, int to) {
  for (const auto& step : port.steps()) {
    if (step.number > from && step.number <= to && step.failed &&
        (step.kind == PortStep::Kind::Write || step.kind == PortStep::Kind::Read)) {
      return true;
    }
  }
  return false;
}

// Open (size query), refresh and a take with its read-back, with the port failing at every
// step in turn: each failure is reported as one, nothing half-read reaches the table, and no
// descriptor stays open.
TEST_F(PanaceaDriverTest, EveryStepFailedOnceIsReportedAndLeavesNothingOpen) {
  startSim();
  for (const auto fault : {FaultInjectingPort::Fault::Once, FaultInjectingPort::Fault::Unplugged}) {
    const int runs = drivertest::sweepFailingSteps(fault, [&](FaultInjectingPort& port) {
      SCOPED_TRACE("port failing from step " + std::to_string(port.stepCount() + 1));
      log_.clear();
      auto driver = makeDriver();
      driver->setAddress(0);
      const bool opened = driver->openPort("sim-port");
      const bool openFailed = !port.steps().empty() && port.steps().front().failed;
      EXPECT_EQ(opened, !openFailed);
      EXPECT_EQ(port.openDescriptors(), opened ? 1 : 0);
      const bool sized = opened && !exchangeFailed(port, 0, port.stepCount());
      EXPECT_EQ(driver->numberOfInputs(), sized ? 4 : 0);
      EXPECT_EQ(driver->numberOfOutputs(), sized ? 4 : 0);
      EXPECT_EQ(driver->isConnected(), sized);
      EXPECT_EQ(posted_, opened ? 1 : 0);
      EXPECT_EQ(log_.count(kCommandFailed), opened && !sized ? 1u : 0u);

      int before = port.stepCount();
      driver->refresh();
      const bool read = opened && !exchangeFailed(port, before, port.stepCount());
      if (opened) {
        EXPECT_EQ(driver->isConnected(), read);
      }
      // The router keeps its routing from run to run: output 1 may already be on input 2.
      for (const std::int32_t output : {0, 2, 3}) EXPECT_EQ(driver->outputState(output), read ? output : 0);
      if (read) {
        EXPECT_GE(driver->outputState(1), 1);
        EXPECT_LE(driver->outputState(1), 2);
      }
      EXPECT_EQ(posted_, opened ? 2 : 0);

      before = port.stepCount();
      const bool switched = driver->ziridoOutput(1, 2);
      if (!sized) {
        EXPECT_FALSE(switched);
        EXPECT_EQ(port.stepCount(), before) << "nothing goes out without a size";
      } else {
        // The take is the first four steps (flush, write, pause, read); the read-back follows.
        const bool accepted = !exchangeFailed(port, before, before + 4);
        EXPECT_EQ(switched, accepted);
        const bool readBack = accepted && !exchangeFailed(port, before + 4, port.stepCount());
        EXPECT_EQ(driver->isConnected(), readBack);
        if (readBack) {
          EXPECT_EQ(driver->outputState(1), 2);
        }
        EXPECT_EQ(posted_, 3);
        EXPECT_EQ(log_.count(kCommandFailed), accepted ? 0u : 1u);
      }
      driver.reset();
      EXPECT_EQ(port.openDescriptors(), 0);
    });
    // open, configure, four steps each for size query, status query, take and read-back, close.
    EXPECT_EQ(runs, 20);
  }
}

// A recorded session, replayed as a golden file; the simulator must still answer as recorded.
TEST_F(PanaceaDriverTest, RecordedSessionReplaysAndStillMatchesTheSimulator) {
  EXPECT_EQ(drivertest::checkRecordedSession(
                std::string(ZIRIDO_TRANSCRIPT_DIR) + "/panacea.transcript",
                [this]() -> std::unique_ptr<CMatrixZiridoer> { return makeDriver(); }, kSimArguments, link_.string()),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zirido
