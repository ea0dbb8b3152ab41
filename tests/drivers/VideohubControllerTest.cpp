// The router controller with a Videohub reached by static address (connection method 4),
// against `router-sim videohub`: the window's table shows the simulator's routing, a switch
// through an output object reaches the simulator and comes back through its push, the labels
// follow the rule of operator label first, router name second, and a link that ends (the
// router stops, resets the connection, or is not there yet) shows as such and comes back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/core/MainWindowController.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace zirido {
namespace {

using test::LoopThread;
using test::SimProcess;

class RecordingView : public MainWindowView {
 public:
  void setStatus(const std::string& text, const std::string&) override {
    std::lock_guard lock(mutex_);
    status_ = text;
  }
  void setColumns(const std::vector<TableColumn>&) override {}
  void setPopUpEntries(const std::vector<std::string>&) override {}
  void reloadTable() override {}
  std::string status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  std::string status_;
};

class NoAlerts : public AlertPresenter {
 public:
  int runModal(const Alert&) override { return 0; }
};

class VideohubControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    settingsFile_ = std::filesystem::path(::testing::TempDir()) /
                    ("videohub-controller-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(settingsFile_);
    settings_ = std::make_unique<SettingsStore>(settingsFile_, center_);
    delegate_ = std::make_unique<ApplicationDelegate>(*settings_, center_);
    registerVideohubDriver(registry_);
  }

  void TearDown() override {
    if (controller_) {
      loop_.call([&] {
        controller_->closeConnection();
        controller_.reset();
      });
    }
    delegate_.reset();
    settings_.reset();
    std::filesystem::remove(settingsFile_);
  }

  void start(const std::string& address) {
    settings_->set(keys::kConnectionMethod, 4);
    settings_->set(keys::kVideohubStaticIPAddress, address);
    loop_.call([&] {
      controller_ = std::make_unique<MainWindowController>(loop_.loop(), *settings_, *delegate_, registry_, view_,
                                                           alerts_, center_);
      controller_->setOpenDelay(std::chrono::milliseconds(0));
      controller_->setReconnectBackoff(std::chrono::milliseconds(20), std::chrono::milliseconds(80));
      controller_->awakeFromNib();
    });
  }

  std::shared_ptr<const TableSnapshot> snapshot() { return controller_->snapshot(); }
  bool connected() { return snapshot()->connected; }
  bool waitForStatus(bool up) {
    return test::eventually([&] { return connected() == up && view_.status() == (up ? "Connected" : "Disconnected"); });
  }
  std::size_t countStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : console_.lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // A switch as the REST API and scripts make it, from a thread of their own.
  SwitchResult switchFromRest(std::int32_t output, std::int32_t input) {
    SwitchResult result;
    std::thread rest([&] { result = controller_->outputs()->at(static_cast<std::size_t>(output))->switchToInput(input); });
    rest.join();
    return result;
  }

  ConsoleLog::Capture console_;
  NotificationCenter center_;
  LoopThread loop_;
  std::filesystem::path settingsFile_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  DriverRegistry registry_;
  RecordingView view_;
  NoAlerts alerts_;
  std::unique_ptr<MainWindowController> controller_;
};

TEST_F(VideohubControllerTest, ShowsTheRoutingAndSwitchesThroughAnOutputObject) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "10"});
  ASSERT_NE(sim.port(), 0);
  start("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(test::eventually([&] {
    auto s = snapshot();
    return s->connected && s->routing.size() == 10;
  }));
  EXPECT_EQ(view_.status(), "Connected");
  auto s = snapshot();
  EXPECT_EQ(s->numberOfInputs, 12);
  for (std::int32_t o = 0; o < 10; ++o) EXPECT_EQ(s->routing[static_cast<std::size_t>(o)], o) << o;
  EXPECT_EQ(s->columns.size(), 3u + 12u);
  ASSERT_TRUE(dynamic_cast<VideohubMatrixZiridoer*>(controller_->matrixZiridoer().get()));

  // As a REST handler does it: from its own thread, 1-based input 12 for output 7.
  auto outputs = controller_->outputs();
  ASSERT_EQ(outputs->size(), 10u);
  std::thread rest([&] { (*outputs)[7]->setInput(12); });
  rest.join();
  EXPECT_TRUE(console_.contains("Asked to switch output 7 (from REST or AppleScript) from input 7 to input 11"));
  ASSERT_TRUE(sim.waitForLine("client 1 block (28 bytes): VIDEO OUTPUT ROUTING:\\n7 11\\n\\n"));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[7] == 11; }));
  EXPECT_EQ(controller_->matrixZiridoer()->outputState(7), 11);
  // The controller brings the output objects up to date from the pushed routing.
  ASSERT_TRUE(test::eventually([&] {
    auto current = controller_->outputs();
    return current->size() == 10 && (*current)[7]->inputAsInt() == 11;
  }));
}

TEST_F(VideohubControllerTest, LabelsPreferTheOperatorThenTheRouter) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "6", "--outputs", "4", "--input-labels",
                  "Camera 1,Camera 2,-,,Graphics", "--output-labels", "Program,Preview"});
  start("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->connected; }));
  ASSERT_TRUE(test::eventually([&] { return delegate_->inputLabelAtIndex(0) == "Camera 1"; }));

  struct Row {
    bool input;
    std::int32_t index;
    std::string want;
  };
  const std::vector<Row> routerNames = {
      {true, 1, "Camera 2"},  {true, 2, "Input 3"},  // "-" gives the default
      {true, 3, "Input 4"},                          // so does an empty name
      {true, 4, "Graphics"},  {true, 5, "Input 6"},  // the router's own default name
      {true, 6, "Input 7"},                          // a port the router does not have
      {false, 0, "Program"},  {false, 1, "Preview"}, {false, 3, "Output 4"},
  };
  for (const Row& row : routerNames) {
    EXPECT_EQ(row.input ? delegate_->inputLabelAtIndex(row.index) : delegate_->outputLabelAtIndex(row.index), row.want)
        << (row.input ? "input " : "output ") << row.index;
  }

  // The operator's label wins, an empty one included; typing the default text back brings
  // the router's name back.
  delegate_->setInputLabel("Studio A", 0);
  EXPECT_EQ(delegate_->inputLabelAtIndex(0), "Studio A");
  delegate_->setInputLabel("", 1);
  EXPECT_EQ(delegate_->inputLabelAtIndex(1), "");
  delegate_->setInputLabel("Input 1", 0);
  EXPECT_EQ(delegate_->inputLabelAtIndex(0), "Camera 1");
  delegate_->setOutputLabel("Air", 0);
  EXPECT_EQ(delegate_->outputLabelAtIndex(0), "Air");
}

TEST_F(VideohubControllerTest, RouterThatStopsIsShownDisconnectedAndReconnectedWhenItIsBack) {
  const std::uint16_t port = test::unusedLoopbackPort();
  const std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:" + std::to_string(port), "--inputs",
                                         "8", "--outputs", "6"};
  auto sim = std::make_unique<SimProcess>(args);
  ASSERT_EQ(sim->port(), port);
  start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(waitForStatus(true));
  ASSERT_TRUE(switchFromRest(2, 7));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[2] == 7; }));

  sim.reset();  // the router stops: its end of the stream closes
  ASSERT_TRUE(waitForStatus(false));
  // The last known routing stays on view; switching is refused, not pretended.
  EXPECT_EQ(snapshot()->routing, (std::vector<std::int32_t>{0, 1, 7, 3, 4, 5}));
  const auto refused = switchFromRest(3, 1);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, kRouterNotConnectedError);
  EXPECT_EQ(controller_->outputs()->at(3)->inputAsInt(), 3);
  // Attempts go on while the router is away (every one refused); they cost no lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 0u);

  sim = std::make_unique<SimProcess>(args);  // back, on the same address
  ASSERT_EQ(sim->port(), port);
  ASSERT_TRUE(waitForStatus(true));
  ASSERT_TRUE(test::eventually([&] { return console_.count(kRouterBackLine) == 1; }));
  EXPECT_EQ(console_.count("Videohub NSStreamEventEndEncountered"), 1u);
  EXPECT_EQ(console_.count(kRouterLostLine), 1u);
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 0u);
  EXPECT_EQ(console_.count("Found Videohub with 8 x 6 (0)"), 2u);
  // The new router's own state replaces the old one.
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[2] == 2; }));
  ASSERT_TRUE(switchFromRest(4, 0));
  ASSERT_TRUE(sim->waitForLine("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n4 0\\n\\n"));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[4] == 0; }));
}

TEST_F(VideohubControllerTest, ResetConnectionIsShownDisconnectedAndReconnectedAutomatically) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "8", "--outputs", "8", "--reset-after", "2"});
  start("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(waitForStatus(true));
  ASSERT_TRUE(switchFromRest(1, 5));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[1] == 5; }));
  // The second block of each connection is answered by a reset: never acknowledged, no success.
  const auto unanswered = switchFromRest(2, 6);
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error, kRouterLinkClosedError);
  ASSERT_TRUE(sim.waitForLine("client 1 reset"));
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
  ASSERT_TRUE(waitForStatus(true));
  ASSERT_TRUE(test::eventually([&] { return console_.count(kRouterBackLine) == 1; }));
  EXPECT_EQ(console_.count(kRouterLostLine), 1u);
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 1u);
  EXPECT_TRUE(view_.status() == "Connected");
  // The reset went by unanswered: the router kept its routing, and shows it again.
  EXPECT_EQ(snapshot()->routing[1], 5);
  EXPECT_EQ(snapshot()->routing[2], 2);
  ASSERT_TRUE(switchFromRest(6, 0));
  ASSERT_TRUE(test::eventually([&] { return snapshot()->routing[6] == 0; }));
}

TEST_F(VideohubControllerTest, WithoutAutomaticReconnectionOnlyRefreshReopensAndEveryTime) {
  settings_->set(keys::kReconnectAutomatically, false);
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "4", "--outputs", "4", "--drop-after-dump"});
  start("127.0.0.1:" + std::to_string(sim.port()));
  for (int client = 1; client <= 3; ++client) {
    SCOPED_TRACE(client);
    ASSERT_TRUE(sim.waitForLine("client " + std::to_string(client) + " dropped"));
    ASSERT_TRUE(waitForStatus(false));
    // The last known routing stays (the first client's dump may still be on its way when the
    // status already reads "Disconnected", as it does before the first connection).
    ASSERT_TRUE(test::eventually([&] { return snapshot()->routing.size() == 4u; }));
    // Ample time for a reconnection that must not come (the back-off is 20 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim.countLines("client " + std::to_string(client + 1) + " connected"), 0u);
    loop_.call([&] { controller_->refreshAction(); });
    ASSERT_TRUE(sim.waitForLine("client " + std::to_string(client + 1) + " connected"));
  }
  EXPECT_EQ(console_.count(kRouterLostLine), 0u);
  EXPECT_EQ(console_.count(kRouterBackLine), 0u);
}

TEST_F(VideohubControllerTest, RouterAbsentAtStartIsConnectedOnceItAppears) {
  const std::uint16_t port = test::unusedLoopbackPort();
  start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(test::eventually([&] { return console_.count(kRouterUnreachableLine) == 1; }));
  EXPECT_EQ(view_.status(), "Disconnected");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several refused attempts
  SimProcess sim({"videohub", "--listen", "127.0.0.1:" + std::to_string(port), "--inputs", "3", "--outputs", "3"});
  ASSERT_EQ(sim.port(), port);
  ASSERT_TRUE(waitForStatus(true));
  ASSERT_TRUE(test::eventually([&] { return console_.count(kRouterBackLine) == 1; }));
  EXPECT_EQ(console_.count(kRouterUnreachableLine), 1u);
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 1u);
  EXPECT_EQ(snapshot()->routing.size(), 3u);
}

}  // namespace
}  // namespace zirido
