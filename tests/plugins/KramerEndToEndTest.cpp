// The Kramer 8x2 plug-in inside the headless program: chosen by its "Matrix Type Name", opened
// on the simulator's port at the configured "Serial Address", it shows the router's routing in
// GET /outputs, and a PUT switches the router.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/plugins/SerialPluginFixture.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

using namespace plugintest;
using namespace std::chrono_literals;

TEST(KramerEndToEndTest, RestShowsTheRoutersRoutingAndSwitchesIt) {
  serialtest::TempDir dir;
  const fs::path link = dir / "kramer-e2e";
  serialtest::RouterSim sim({"serial", "kramer", "--address", "3", "--link", link.string()});
  ASSERT_TRUE(sim.waitUntilReady());
  // A panel on the line routes the second output to input 6 before the program starts.
  ASSERT_EQ(panelExchange(link, std::string("\x03\x8c", 2), 2), "\x30\x42");

  plugintest::PluginDaemon program("Kramer 8x2", link, 11);
  test::ChildProcess& daemon = program.process();
  const int httpPort = program.httpPort();
  ASSERT_TRUE(daemon.waitForErr("Number of inputs = 8, number of outputs = 2", 20s)) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  // Address 11 reaches the router at address 3 (its low three bits).
  EXPECT_TRUE(eventuallyReports(httpPort, {1, 6})) << restRequest(httpPort, "GET", "/outputs");

  const std::string answer = restRequest(httpPort, "PUT", "/outputs/0", R"({"input": 3})");
  EXPECT_NE(std::string::npos, answer.find("\"success\": true")) << answer;
  EXPECT_TRUE(sim.nextLineStartingWith("rx 03 87").has_value()) << ::testing::PrintToString(sim.seen());
  EXPECT_EQ(sim.nextLineStartingWith("routing "), "routing 4 6");
  EXPECT_TRUE(eventuallyReports(httpPort, {4, 6})) << restRequest(httpPort, "GET", "/outputs");

  // The router goes silent: the switch is answered as not taken.
  sim.control("silent");
  const std::string refused = restRequest(httpPort, "PUT", "/outputs/1", R"({"input": 0})");
  EXPECT_EQ(std::string::npos, refused.find("\"success\": true")) << refused;
  EXPECT_TRUE(daemon.waitForErr("Control Command Failed!")) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
