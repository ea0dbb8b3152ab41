// A serial router that has gone silent, behind the headless program: a switch through the
// REST API that the plug-in reports as failed is answered as a failure, never as a success,
// and the output keeps showing what the router last had. A port that goes away altogether is
// closed and opened again by the router core once it is back.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/core/CoreApplication.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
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
using nlohmann::json;

using plugintest::rest;

TEST(SilentRouterEndToEnd, ARestSwitchThatTheRouterNeverAnswersIsAnsweredAsAFailure) {
  serialtest::TempDir dir;
  const fs::path link = dir / "sony-silent";
  serialtest::TempDir emptyTree;
  serialtest::RouterSim sim({"serial", "sony", "--link", link.string(), "--silent"});
  ASSERT_TRUE(sim.waitUntilReady());
  const int httpPort = test::freeLoopbackPort();
  test::TempDir outputDir;
  test::HeadlessDaemon daemon(dir / "settings.json",
                              json{{"Connection Method", 0},
                                   {"Matrix Type Name", "Sony 12x2"},
                                   {"Serial Port Name", "sony-silent"},
                                   {"HTTPPortNumber", httpPort},
                                   // No idle refresh: this protocol's refresh counts the router
                                   // as there again, which is not what this test looks at.
                                   {"Refresh Interval", 0}},
                              outputDir.path(), test::serialPortEnvironment(link, emptyTree.path()));
  // The protocol has no status query: the port opens and the router counts as there.
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();

  EXPECT_EQ(rest(httpPort, "PUT", "/outputs/0", R"({"input": 4})"),
            (json{{"success", false}, {"error", kSwitchFailedError}}));
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 03 01 81 05");  // it reached the router, unanswered
  EXPECT_TRUE(daemon.waitForErr("Control Command Failed!")) << daemon.err();
  EXPECT_EQ(rest(httpPort, "GET", "/outputs/0").value("input", 0), 1);  // not the input asked for
  // The plug-in now reports the router as gone: the next switch is refused before it is sent.
  EXPECT_TRUE(daemon.waitForErr("Router status: Disconnected")) << daemon.err();
  EXPECT_EQ(rest(httpPort, "PUT", "/outputs/1", R"({"input": 2})"),
            (json{{"success", false}, {"error", kRouterNotConnectedError}}));
  EXPECT_EQ(rest(httpPort, "GET", "/info").value("connected", true), false);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(SerialPortGone, APortThatHangsUpIsClosedAndOpenedAgainWhenItIsBack) {
  serialtest::TempDir dir;
  const fs::path link = dir / "sony-gone";
  serialtest::TempDir emptyTree;
  serialtest::ScopedEnv sysfs("ZIRIDO_SERIAL_SYSFS_DIR", emptyTree.path().string());
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", link.string());
  std::ofstream(dir / "settings.json") << json{{"Connection Method", 0},
                                               {"Matrix Type Name", "Sony 12x2"},
                                               {"Serial Port Name", "sony-gone"},
                                               {"HTTPPortNumber", 0}}
                                              .dump();
  // The first router hangs up on the first command it receives, unanswered.
  auto sim = std::make_unique<serialtest::RouterSim>(
      std::vector<std::string>{"serial", "sony", "--link", link.string(), "--hangup-after", "1"});
  ASSERT_TRUE(sim->waitUntilReady());
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture log;
  RunLoop loop;
  std::thread mainLoop([&] { loop.run(); });
  struct Stop {
    RunLoop& loop;
    std::thread& thread;
    ~Stop() {
      loop.stop();
      thread.join();
    }
  } stop{loop, mainLoop};
  auto eventually = [&](const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      bool done = false;
      loop.runSync([&] { done = condition(); });
      if (done) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  {
    ConsoleMainWindowView view;
    ConsoleAlertPresenter alerts;
    CoreApplication app(loop, dir / "settings.json", view, alerts);
    app.controller().setPluginFolder(fs::path(ZIRIDO_BIN_DIR) / "Plugins");
    app.controller().setOpenDelay(0ms);
    app.controller().setReconnectBackoff(20ms, 100ms);
    app.start();
    ASSERT_TRUE(eventually([&] { return app.controller().snapshot()->connected; })) << ::testing::PrintToString(log.lines());

    // The exchange finds the port gone: the switch fails, and the port is closed.
    SwitchResult result;
    loop.runSync([&] { result = app.controller().outputs()->at(0)->switchToInput(3); });
    EXPECT_FALSE(result);
    EXPECT_EQ(sim->nextLineStartingWith("rx "), "rx 03 01 81 04");
    sim.reset();
    ASSERT_TRUE(eventually([&] { return log.contains(kRouterLostLine); })) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("The serial port has gone away; closing it"), 1u);
    EXPECT_FALSE(app.controller().snapshot()->connected);

    // Back under the same name: opened again on its own, with one line.
    sim = std::make_unique<serialtest::RouterSim>(std::vector<std::string>{"serial", "sony", "--link", link.string()});
    ASSERT_TRUE(sim->waitUntilReady());
    ASSERT_TRUE(eventually([&] { return log.contains(kRouterBackLine); })) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count(kRouterLostLine), 1u);
    EXPECT_TRUE(app.controller().snapshot()->connected);
    loop.runSync([&] { result = app.controller().outputs()->at(1)->switchToInput(11); });
    EXPECT_TRUE(result);
    EXPECT_EQ(sim->nextLineStartingWith("rx "), "rx 03 01 80 0c");
    app.terminate();
  }
}

}  // namespace
}  // namespace zirido
