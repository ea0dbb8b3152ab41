// The router controller with a Videohub reached by static address (connection method 4),
// against `router-sim videohub`: the window's table shows the simulator's routing, a switch
// through an output object reaches the simulator and comes back through its push, and the
// labels follow the rule of operator label first, router name second.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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
      controller_->awakeFromNib();
    });
  }

  std::shared_ptr<const TableSnapshot> snapshot() { return controller_->snapshot(); }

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

}  // namespace
}  // namespace zirido
