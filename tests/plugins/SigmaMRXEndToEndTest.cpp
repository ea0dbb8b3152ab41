// The Sigma MRX router end to end: tessaray-ziridod loads the plug-in named in its settings,
// opens the simulator's port, shows the router's routing in GET /outputs and switches it
// through PUT.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The 1-based "input" of every output, as GET /outputs reports them.
std::vector<int> outputsInputs(int httpPort) {
  const auto body =
      bodyOf(test::httpExchange(httpPort, "GET /outputs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const auto json = nlohmann::json::parse(body, nullptr, false);
  std::vector<int> inputs;
  if (!json.is_array()) return inputs;
  for (const auto& output : json) inputs.push_back(output.value("input", -1000));
  return inputs;
}

// Polls GET /outputs until it shows `expected` (a bounded wait); what it showed last.
std::vector<int> waitForOutputsInputs(int httpPort, const std::vector<int>& expected) {
  std::vector<int> shown;
  for (int i = 0; i < 500 && shown != expected; ++i) {
    shown = outputsInputs(httpPort);
    if (shown != expected) std::this_thread::sleep_for(10ms);
  }
  return shown;
}

std::string putInput(int httpPort, int output, int input) {
  const std::string body = "{\"input\": " + std::to_string(input) + "}";
  return test::httpExchange(httpPort, "PUT /outputs/" + std::to_string(output) +
                                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(SigmaMRXEndToEndTest, TheDaemonShowsTheRoutersRoutingAndARestSwitchChangesIt) {
  serialtest::TempDir dir;
  const fs::path link = dir / "sigma-e2e";
  serialtest::RouterSim sim({"serial", "sigma-mrx", "--link", link.string()});
  ASSERT_TRUE(sim.waitUntilReady());

  plugintest::PluginDaemon program("Sigma MRX 32x32", link);
  test::ChildProcess& daemon = program.process();
  const int httpPort = program.httpPort();
  ASSERT_TRUE(daemon.waitForErr("Number of inputs = 32, number of outputs = 32", 20s)) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 53 43 0d") << "the refresh after opening";

  // The simulator starts with output n on input n; the status frame carried it, 0x11 and 0x13
  // (inputs 11 and 13) included.
  std::vector<int> identity;
  for (int n = 1; n <= 32; ++n) identity.push_back(n);
  EXPECT_EQ(waitForOutputsInputs(httpPort, identity), identity);

  // Output index 2 to input index 4: "I5O3" reaches the router, whose table changes, and the
  // refresh that follows reads it back.
  const std::string answer = putInput(httpPort, 2, 4);
  EXPECT_NE(std::string::npos, answer.find("\"success\": true")) << answer;
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 49 35 4f 33 0d");
  const auto routing = sim.nextLineStartingWith("routing ");
  ASSERT_TRUE(routing.has_value());
  EXPECT_TRUE(routing->starts_with("routing 1 2 5 4 ")) << *routing;
  EXPECT_EQ(sim.nextLineStartingWith("tx "), "tx 0d 0a 4f 4b 0d");
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 53 43 0d") << "the refresh after the switch";
  auto expected = identity;
  expected[2] = 5;
  EXPECT_EQ(waitForOutputsInputs(httpPort, expected), expected);

  // A switch beyond the router is refused by the REST API before the driver.
  const std::string refused = putInput(httpPort, 0, 32);
  EXPECT_EQ(std::string::npos, refused.find("\"success\": true")) << refused;

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
