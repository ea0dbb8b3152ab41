// The first serial router switched end to end: the router core loads the Sony plug-in named
// in the settings, opens the simulator's port, and a switch through the router controller
// reaches the router as bytes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/core/CoreApplication.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessDaemon.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeSettings(const fs::path& file, const std::string& portName) {
  std::ofstream(file) << R"({"Connection Method": 0, "Matrix Type Name": "Sony 12x2", "Serial Port Name": ")"
                      << portName << R"(", "Refresh Interval": 0, "HTTPPortNumber": 0})";
}

// Polls `condition` on the main loop until it holds; false after a generous limit (a hang).
template <typename Condition>
bool eventually(RunLoop& loop, Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    bool done = false;
    loop.runSync([&] { done = condition(); });
    if (done) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SonyEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    writeSettings(settings_, "sony-e2e");
    sim_ =
        std::make_unique<serialtest::RouterSim>(std::vector<std::string>{"serial", "sony", "--link", link_.string()});
    ASSERT_TRUE(sim_->waitUntilReady());
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sony-e2e";
  fs::path settings_ = dir_ / "settings.json";
  serialtest::TempDir emptyTree_;
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", emptyTree_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string()};
  std::unique_ptr<serialtest::RouterSim> sim_;
};

TEST_F(SonyEndToEndTest, SwitchThroughTheRouterControllerReachesTheRouter) {
  ConsoleLog::Capture log;
  RunLoop loop;
  std::thread mainLoop([&] { loop.run(); });
  {
    ConsoleMainWindowView view;
    ConsoleAlertPresenter alerts;
    CoreApplication app(loop, settings_, view, alerts);
    app.controller().setPluginFolder(fs::path(ZIRIDO_BIN_DIR) / "Plugins");
    app.controller().setOpenDelay(50ms);
    app.start();
    ASSERT_TRUE(eventually(loop, [&] {
      auto driver = app.controller().matrixZiridoer();
      return driver && driver->isOpen() && app.controller().outputs()->size() == 2;
    })) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Number of inputs = 12, number of outputs = 2"));

    // Output 1 to input 5 (1-based), as the REST API and scripts set it.
    loop.runSync([&] { app.controller().outputs()->at(0)->setInput(5); });
    EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 81 05");
    EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84");
    EXPECT_TRUE(eventually(loop, [&] { return app.controller().snapshot()->connected; }));

    // The router vanishes: the switch fails with the driver's line, the program carries on.
    sim_->kill(SIGKILL);
    loop.runSync([&] { app.controller().outputs()->at(1)->setInput(2); });
    EXPECT_TRUE(log.contains("Control Command Failed!"));
    EXPECT_TRUE(eventually(loop, [&] { return !app.controller().snapshot()->connected; }));

    // A new router behind the same name: reopening the connection switches again.
    sim_ =
        std::make_unique<serialtest::RouterSim>(std::vector<std::string>{"serial", "sony", "--link", link_.string()});
    ASSERT_TRUE(sim_->waitUntilReady());
    loop.runSync([&] { app.controller().connectionChanged(); });
    ASSERT_TRUE(eventually(loop, [&] {
      auto driver = app.controller().matrixZiridoer();
      return driver && driver->isOpen();
    }));
    loop.runSync([&] { app.controller().outputs()->at(1)->setInput(12); });
    EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 80 0c");
    app.terminate();
  }
  loop.stop();
  mainLoop.join();
}

// The daemon itself, configured by its settings file and the extra-port list.
TEST_F(SonyEndToEndTest, DaemonOpensTheConfiguredPortTwoSecondsAfterStart) {
  test::TempDir outputDir;
  const std::string slave = fs::read_symlink(link_).string();
  test::ChildProcess daemon(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod", {"--settings", settings_.string()},
                            outputDir.path(), test::serialPortEnvironment(link_, emptyTree_.path()));
  ASSERT_TRUE(daemon.waitForErr("Number of inputs = 12, number of outputs = 2", 20s)) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  bool portOpen = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError).string() == slave) portOpen = true;
  }
  EXPECT_TRUE(portOpen) << "the daemon holds the simulator's port open";
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(SonyEndToEndTest, ARestSwitchToTheDaemonReachesTheRouterAsBytes) {
  plugintest::PluginDaemon program("Sony 12x2", link_);
  test::ChildProcess& daemon = program.process();
  const int httpPort = program.httpPort();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  const std::string body = R"({"input": 4})";
  const std::string answer = test::httpExchange(
      httpPort, "PUT /outputs/0 HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(std::string::npos, answer.find("\"success\": true")) << answer;
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 81 05");
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84");
  EXPECT_TRUE(daemon.waitForErr("Asked to switch output 0 (from REST or AppleScript) from input 0 to input 4"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
