// The Evertz 32x32 plug-in inside the headless program: chosen by its "Matrix Type Name" and
// opened on the simulator's port, it shows the router's routing in GET /outputs, and a PUT
// switches the router.

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/plugins/SerialPluginFixture.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

using namespace plugintest;
using namespace std::chrono_literals;

TEST(EvertzEndToEndTest, RestShowsTheRoutersRoutingAndSwitchesIt) {
  serialtest::TempDir dir;
  const fs::path link = dir / "evertz-e2e";
  serialtest::RouterSim sim({"serial", "evertz", "--link", link.string()});
  ASSERT_TRUE(sim.waitUntilReady());
  // A panel on the line routes output 5 to input 17 before the program starts.
  ASSERT_EQ(panelExchange(link, ".SVA005,017\r", 12), ".UVA005,017\r");

  plugintest::PluginDaemon program("Evertz 32x32", link);
  test::ChildProcess& daemon = program.process();
  const int httpPort = program.httpPort();
  ASSERT_TRUE(daemon.waitForErr("Number of inputs = 32, number of outputs = 32", 20s)) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  std::vector<int> expected(32, 1);
  expected[4] = 17;
  EXPECT_TRUE(eventuallyReports(httpPort, expected)) << restRequest(httpPort, "GET", "/outputs");

  const std::string answer = restRequest(httpPort, "PUT", "/outputs/31", R"({"input": 7})");
  EXPECT_NE(std::string::npos, answer.find("\"success\": true")) << answer;
  EXPECT_TRUE(sim.nextLineStartingWith("rx " + hexOf(".SVABC032,008\r")).has_value())
      << ::testing::PrintToString(sim.seen());
  const auto routing = sim.nextLineStartingWith("routing ");
  ASSERT_TRUE(routing.has_value());
  EXPECT_TRUE(routing->ends_with(" 8")) << *routing;
  expected[31] = 8;
  EXPECT_TRUE(eventuallyReports(httpPort, expected)) << restRequest(httpPort, "GET", "/outputs");

  // The router refuses the next switch: it is answered as not taken.
  sim.control("wrong-codes");
  const std::string refused = restRequest(httpPort, "PUT", "/outputs/0", R"({"input": 0})");
  EXPECT_EQ(std::string::npos, refused.find("\"success\": true")) << refused;
  EXPECT_TRUE(daemon.waitForErr("Control Command Failed!")) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
