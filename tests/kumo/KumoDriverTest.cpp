// The method-3 driver against router-sim kumo: opening by serial number or address, the
// refresh that reads every output, a switch with its re-read, the router's names, and a
// router that is slow, refuses, or is gone -- with the main loop free throughout.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/kumo/KumoTestSupport.hpp"

namespace zirido {
namespace {

using test::KumoSim;
using test::readOf;

class KumoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    controller_ = std::make_shared<KumoGlobalController>(thread_.loop(), nullptr);
  }
  void TearDown() override {
    if (driver_) driver_->drain();
    thread_.call([&] { driver_.reset(); });
  }

  // Files a device at the simulator's address, as a resolution would.
  void fileKumo(const KumoSim& sim) {
    auto device = std::make_shared<KumoDeviceController>();
    device->setIpAddress(sim.address());
    const auto before = controller_->devices().size();
    controller_->fileDevice(device);
    ASSERT_TRUE(test::eventually([&] { return controller_->devices().size() > before; }));
  }
  // Makes and opens the driver on the main loop as the router controller does.
  bool open(const std::string& target) {
    bool opened = false;
    thread_.call([&] {
      driver_ = std::make_shared<KumoMatrixZiridoer>(thread_.loop(), center_, [c = controller_] { return c; });
      recorder_ = std::make_unique<test::MatrixChangedRecorder>(center_, driver_.get());
      opened = driver_->openPort(target);
      driver_->refresh();
    });
    return opened;
  }
  bool waitForRouting(const std::vector<std::int32_t>& expected) {
    return recorder_->waitUntil([&] {
      if (driver_->numberOfOutputs() != static_cast<std::int32_t>(expected.size())) return false;
      for (std::size_t o = 0; o < expected.size(); ++o) {
        if (driver_->outputState(static_cast<std::int32_t>(o)) != expected[o]) return false;
      }
      return true;
    });
  }

  test::LoopThread thread_;
  NotificationCenter center_;
  std::shared_ptr<KumoGlobalController> controller_;
  std::shared_ptr<KumoMatrixZiridoer> driver_;
  std::unique_ptr<test::MatrixChangedRecorder> recorder_;
};

TEST_F(KumoDriverTest, WithoutADeviceOpeningFailsAndARefreshStillAnnounces) {
  EXPECT_FALSE(open("1KU404"));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_EQ(driver_->numberOfInputs(), 0);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  EXPECT_TRUE(recorder_->waitForCount(1));
  EXPECT_FALSE(driver_->ziridoOutput(0, 0));
}

TEST_F(KumoDriverTest, OpensTheFiledDeviceReadsItsRoutingAndNames) {
  KumoSim sim({"--serial", "1KU7", "--inputs", "6", "--outputs", "3", "--name",
               "eParamID_XPT_Destination1_Line_2=PGM", "--name", "eParamID_XPT_Source2_Line_1=CAM 2"});
  fileKumo(sim);
  EXPECT_TRUE(open("1KU7"));
  // Connected once the router has answered: by then its size is known.
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->isConnected(); }));
  EXPECT_EQ(driver_->numberOfInputs(), 6);
  ASSERT_TRUE(waitForRouting({0, 1, 2}));
  EXPECT_EQ(driver_->numberOfInputs(), 6);
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->outputLabelAtIndex(0) == "PGM"; }));
  EXPECT_EQ(driver_->inputLabelAtIndex(1), "CAM 2");
  EXPECT_EQ(driver_->outputLabelAtIndex(2), "Dest 3");
  EXPECT_EQ(driver_->inputLabelAtIndex(6), std::nullopt);
  EXPECT_EQ(sim.count("connection"), 1u) << "the open, the refresh and the names share a connection";
}

TEST_F(KumoDriverTest, ARouterSilentFromTheStartIsNeverConnectedAndSaysSoOnce) {
  // Takes the connections and reads the requests, and answers none.
  KumoSim sim({"--silent-after", "0"});
  ConsoleLog::Capture log;
  bool connectedOnOpening = true;
  ASSERT_TRUE(open(sim.address())) << "an address selects a router";
  thread_.call([&] { connectedOnOpening = driver_->isConnected(); });
  EXPECT_FALSE(connectedOnOpening) << "selected is not reached";
  std::atomic<bool> everConnected{false};
  recorder_->onEach([&] { everConnected = everConnected || driver_->isConnected(); });
  ASSERT_TRUE(sim.waitFor("GET "));
  // Its exchange bound runs out: the driver gives the link up, and the core may reopen it.
  ASSERT_TRUE(recorder_->waitUntil([&] { return !driver_->isOpen(); }));
  driver_->drain();
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_FALSE(everConnected);
  EXPECT_EQ(log.count("The KUMO at " + sim.address() + " does not answer"), 1u);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  const SwitchOutcome outcome = driver_->switchOutput(0, 0);
  EXPECT_FALSE(outcome.made) << "no switch reaches a router found silent";
  EXPECT_EQ(outcome.error, kRouterDidNotAnswerError);
  recorder_->onEach(nullptr);
}

TEST_F(KumoDriverTest, ASwitchWritesOneParameterAndRereadsEveryOutputAfterwards) {
  KumoSim sim({"--inputs", "8", "--outputs", "4"});
  ASSERT_TRUE(open(sim.address()));
  ASSERT_TRUE(waitForRouting({0, 1, 2, 3}));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->outputLabelAtIndex(3) == "Dest 4"; }));
  driver_->drain();
  const auto before = sim.requests().size();

  bool passed = false;
  thread_.call([&] { passed = driver_->ziridoOutput(2, 5); });
  EXPECT_TRUE(passed);
  ASSERT_TRUE(waitForRouting({0, 1, 5, 3}));
  driver_->drain();
  const auto requests = sim.requests();
  const std::vector<std::string> after(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
  EXPECT_EQ(after, (std::vector<std::string>{
                       "POST paramName=eParamID_XPT_Destination3_Status&newValue=6",
                       readOf("eParamID_NumberOfDestinations"),
                       readOf("eParamID_XPT_Destination1_Status"),
                       readOf("eParamID_XPT_Destination2_Status"),
                       readOf("eParamID_XPT_Destination3_Status"),
                       readOf("eParamID_XPT_Destination4_Status"),
                   }));
}

TEST_F(KumoDriverTest, ASwitchFromAnotherThreadReportsWhetherTheRouterTookIt) {
  KumoSim sim({"--inputs", "4", "--outputs", "4", "--fail-writes"});
  ASSERT_TRUE(open(sim.address()));
  ASSERT_TRUE(waitForRouting({0, 1, 2, 3}));
  ConsoleLog::Capture log;
  EXPECT_FALSE(driver_->ziridoOutput(1, 3)) << "a write answered 500 is no switch";
  EXPECT_TRUE(log.contains("Error code received from KUMO: 500"));
  const SwitchOutcome outcome = driver_->switchOutput(1, 2);
  EXPECT_FALSE(outcome.made);
  EXPECT_EQ(outcome.error, kRouterRefusedSwitchError);
  EXPECT_TRUE(driver_->isConnected()) << "a refusal is an answer";
  EXPECT_FALSE(driver_->ziridoOutput(-1, 0));
  EXPECT_FALSE(driver_->ziridoOutput(0, kMaxPorts));
  EXPECT_EQ(sim.count("POST "), 2u) << "indexes outside the tables are never sent";
}

TEST_F(KumoDriverTest, AVanishedRouterLeavesTheRoutingUnknown) {
  KumoSim sim({"--inputs", "2", "--outputs", "2"});
  ASSERT_TRUE(open(sim.address()));
  ASSERT_TRUE(waitForRouting({0, 1}));
  driver_->drain();
  sim.stop();
  thread_.call([&] { driver_->refresh(); });
  EXPECT_TRUE(recorder_->waitUntil([&] { return driver_->outputState(0) == -1 && driver_->outputState(1) == -1; }));
}

TEST_F(KumoDriverTest, ASlowRouterNeverHoldsTheMainLoop) {
  KumoSim sim({"--slow", "30000"});
  ASSERT_TRUE(open(sim.address()));
  ASSERT_TRUE(sim.waitFor("GET "));
  // The loop answers while the driver waits for the router.
  bool ran = false;
  thread_.call([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(recorder_->count(), 0);
  // Its exchanges end with the time-out, and the refresh still announces itself.
  EXPECT_TRUE(recorder_->waitForCount(1));
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
}

TEST_F(KumoDriverTest, CountsAbove1024KeepToTheTables) {
  KumoSim sim({"--inputs", "1030", "--outputs", "1030"});
  ConsoleLog::Capture log;
  ASSERT_TRUE(open(sim.address()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->numberOfOutputs() == kMaxPorts; }));
  EXPECT_EQ(driver_->numberOfInputs(), kMaxPorts);
  EXPECT_TRUE(log.contains("The KUMO reports 1030 inputs and 1030 outputs; only the first 1024 of each are used"));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->outputState(kMaxPorts - 1) == kMaxPorts - 1; }));
  driver_->drain();
  EXPECT_EQ(sim.count(readOf("eParamID_XPT_Destination1025_Status")), 0u);
}

}  // namespace
}  // namespace zirido
