// The headless program with the "Leitch Panacea" plug-in named in its settings, against
// `router-sim serial panacea`: the size and routing of the level that "Serial Address" names
// reach the REST API, and a switch over REST reaches the router's table.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 1-based inputs of GET /outputs, in output order.
std::vector<int> reportedInputs(const std::string& answer) {
  std::vector<int> inputs;
  static const std::regex input(R"("input": (\d+))");
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), input); it != std::sregex_iterator(); ++it) {
    inputs.push_back(std::stoi((*it)[1]));
  }
  return inputs;
}

std::string get(int port, const std::string& path) {
  return test::httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::string put(int port, int output, const std::string& body) {
  return test::httpExchange(port, "PUT /outputs/" + std::to_string(output) +
                                      " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// GET /outputs until it reports `expected` (the program takes the driver's table on its main
// loop); the last answer's inputs after a generous bound.
std::vector<int> awaitInputs(int port, const std::vector<int>& expected) {
  std::vector<int> inputs;
  for (int i = 0; i < 200 && inputs != expected; ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    inputs = reportedInputs(get(port, "/outputs"));
  }
  return inputs;
}

TEST(PanaceaEndToEndTest, TheAddressedLevelReachesTheRestApiAndARestSwitchReachesTheRouter) {
  serialtest::TempDir dir;
  const fs::path link = dir / "panacea-e2e";
  serialtest::RouterSim sim({"serial", "panacea", "--size", "8x4", "--level", "1:6x3", "--link", link.string()});
  ASSERT_TRUE(sim.waitUntilReady());
  plugintest::PluginDaemon program("Leitch Panacea", link, 1);
  test::ChildProcess& daemon = program.process();
  const int httpPort = program.httpPort();
  ASSERT_TRUE(daemon.waitForErr("Matrix is 6 x 3", 20s)) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();
  // Opening asks for the size, then the router controller refreshes.
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 49 0d");
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 52 0d");

  // The refresh's size and routing, as the web page and scripts read them (inputs 1-based).
  std::string info;
  for (int i = 0; i < 200 && info.find("\"numberOfOutputs\": 3") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(10ms);
    info = get(httpPort, "/info");
  }
  EXPECT_NE(info.find("\"numberOfInputs\": 6"), std::string::npos) << info;
  EXPECT_NE(info.find("\"numberOfOutputs\": 3"), std::string::npos) << info;
  EXPECT_NE(info.find("\"connected\": true"), std::string::npos) << info;
  EXPECT_EQ(awaitInputs(httpPort, {1, 2, 3}), (std::vector<int>{1, 2, 3}));

  // Output 2 to input 4 (0-based): the take names input 5 and output 3 on levels 0 and 1.
  const std::string answer = put(httpPort, 2, R"({"input": 4})");
  EXPECT_NE(answer.find("\"success\": true"), std::string::npos) << answer;
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 58 20 30 3a 35 2c 33 2f 31 3a 35 2c 33 0a 0d");
  EXPECT_EQ(sim.nextLineStartingWith("routing 1:"), "routing 1: 1 2 5");
  // The read-back a moment later brings the router's table into the program.
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 52 0d");
  EXPECT_EQ(awaitInputs(httpPort, {1, 2, 5}), (std::vector<int>{1, 2, 5}));

  // An input the level does not have never reaches the router.
  const std::string refused = put(httpPort, 0, R"({"input": 6})");
  EXPECT_EQ(refused.find("\"success\": true"), std::string::npos) << refused;
  const auto lines = sim.sync();
  ASSERT_TRUE(lines.has_value());
  for (const auto& line : *lines) EXPECT_FALSE(line.starts_with("rx ")) << line;

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
