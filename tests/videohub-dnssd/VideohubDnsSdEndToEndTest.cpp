// The headless program with connection method 2 ("Videohub Name") finding a simulated Videohub
// that announces itself over DNS-SD (a real avahi-daemon, scripts/dnssd-test-env.sh): found,
// shown and switched through REST; followed when it comes back on another port under the same
// name; and a name that nothing announces, which stays disconnected with one clear line until a
// Videohub is announced under it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using test::SimProcess;

std::string restGet(int port, const std::string& path) {
  return test::httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

std::string restPut(int port, const std::string& path, const std::string& body) {
  return test::httpExchange(port, "PUT " + path +
                                      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                                      "application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string withoutBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::size_t timesIn(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class VideohubDnsSdEndToEndTest : public ::testing::Test {
 protected:
  // A Videohub sim announced as `name`; waits until it is on the network.
  std::unique_ptr<SimProcess> publishedSim(const std::string& name) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{
        "videohub", "--listen", "127.0.0.1:0", "--inputs", "6", "--outputs", "4", "--publish", name});
    EXPECT_NE(sim->port(), 0);
    EXPECT_TRUE(sim->waitForLine("published " + name))
        << "DNS-SD test environment missing? run scripts/dnssd-test-env.sh start";
    return sim;
  }
  std::unique_ptr<test::ChildProcess> startDaemon(const std::string& videohubName) {
    std::ofstream(dir_.path() / "settings.json")
        << R"({"Connection Method": 2, "Videohub Name": ")" << videohubName << R"(", "HTTPPortNumber": )"
        << httpPort_ << R"(, "NetServiceName": "Zirido Videohub test )" << getpid() << R"("})";
    return std::make_unique<test::ChildProcess>(
        std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
        std::vector<std::string>{"--settings", (dir_.path() / "settings.json").string()}, dir_.path());
  }
  bool restShows(const std::string& path, const std::string& fragment) {
    return test::eventually(
        [&] { return withoutBlanks(restGet(httpPort_, path)).find(fragment) != std::string::npos; });
  }
  // Output 2 to input 3 (0-based in the request, 1-based in what GET shows), seen by `sim`.
  void switchThrough(SimProcess& sim, int input) {
    const auto answer = restPut(httpPort_, "/outputs/1", R"({"input": )" + std::to_string(input) + "}");
    EXPECT_NE(withoutBlanks(answer).find(R"("success":true)"), std::string::npos) << answer;
    const std::string block = "block (27 bytes): VIDEO OUTPUT ROUTING:\\n1 " + std::to_string(input) + "\\n\\n";
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& line : sim.lines())
        if (line.find(block) != std::string::npos) return true;
      return false;
    })) << block;
    EXPECT_TRUE(restShows("/outputs", R"({"label":"Output2","input":)" + std::to_string(input + 1)))
        << restGet(httpPort_, "/outputs");
  }

  test::TempDir dir_;
  int httpPort_ = test::freeLoopbackPort();
  const std::string name_ = "Zirido Hub " + std::to_string(getpid());
};

TEST_F(VideohubDnsSdEndToEndTest, APublishedVideohubIsFoundByNameAndSwitchedThroughREST) {
  auto sim = publishedSim(name_);
  auto daemon = startDaemon(name_);
  const std::string found = "Videohub \"" + name_ + "\" found on the network at 127.0.0.1:" + std::to_string(sim->port());
  ASSERT_TRUE(daemon->waitForErr(found, 30s)) << daemon->err();
  ASSERT_TRUE(restShows("/info", R"("connected":true)")) << restGet(httpPort_, "/info");
  EXPECT_TRUE(restShows("/info", R"("numberOfInputs":6,"numberOfOutputs":4)")) << restGet(httpPort_, "/info");
  EXPECT_TRUE(restShows("/info", R"("connection":"bmd-videohub")")) << restGet(httpPort_, "/info");
  switchThrough(*sim, 2);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(VideohubDnsSdEndToEndTest, AVideohubRestartedOnAnotherPortUnderTheSameNameIsFollowed) {
  auto sim = publishedSim(name_);
  const auto firstPort = sim->port();
  auto daemon = startDaemon(name_);
  ASSERT_TRUE(daemon->waitForErr("found on the network at 127.0.0.1:" + std::to_string(firstPort), 30s))
      << daemon->err();
  ASSERT_TRUE(restShows("/info", R"("connected":true)")) << restGet(httpPort_, "/info");

  sim.reset();  // withdrawn from the network and gone
  ASSERT_TRUE(daemon->waitForErr("Lost the connection to the router", 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":false)")) << restGet(httpPort_, "/info");

  sim = publishedSim(name_);
  ASSERT_NE(sim->port(), firstPort);
  ASSERT_TRUE(daemon->waitForErr("found on the network at 127.0.0.1:" + std::to_string(sim->port()), 40s))
      << daemon->err();
  ASSERT_TRUE(daemon->waitForErr("The connection to the router is back", 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":true)")) << restGet(httpPort_, "/info");
  switchThrough(*sim, 3);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(VideohubDnsSdEndToEndTest, AnUnknownNameStaysDisconnectedWithOneClearLineUntilAVideohubTakesIt) {
  // Something else is announced, so discovery works; just not under this name.
  auto other = publishedSim(name_);
  const std::string unknown = "No Such Hub " + std::to_string(getpid());
  auto daemon = startDaemon(unknown);
  const std::string line =
      "No Videohub named \"" + unknown + "\" is announced on the network, and no host has that name";
  ASSERT_TRUE(daemon->waitForErr(line, 20s)) << daemon->err();
  ASSERT_TRUE(daemon->waitForErr("Cannot reach the router; trying again automatically", 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":false)")) << restGet(httpPort_, "/info");
  EXPECT_EQ(timesIn(daemon->err(), "Router status: Connected"), 0u) << "an attempt is not a connection";
  EXPECT_EQ(withoutBlanks(restPut(httpPort_, "/outputs/1", R"({"input": 2})")).find(R"("success":true)"),
            std::string::npos);

  // A Videohub that comes under that name later is found by the core's next attempt.
  auto hub = publishedSim(unknown);
  ASSERT_TRUE(daemon->waitForErr("found on the network at 127.0.0.1:" + std::to_string(hub->port()), 40s))
      << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":true)")) << restGet(httpPort_, "/info");
  EXPECT_EQ(timesIn(daemon->err(), line), 1u) << "one line while it stayed away, not one per attempt";
  EXPECT_EQ(other->countLines("client "), 0u) << "the Videohub announced under another name is never opened";
  switchThrough(*hub, 4);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

}  // namespace
}  // namespace zirido
