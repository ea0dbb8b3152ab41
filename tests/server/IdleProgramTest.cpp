// The headless program when nothing happens: a router that does not report its own changes is
// refreshed while idle ("Refresh Interval"), so that a switch made at the router shows through
// the REST API and a router that went silent is reported disconnected, and back when it
// answers; a client sharing the router over the line protocol may stay quiet past the HTTP
// read time-out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestClient.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/support/DaemonTest.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The 1-based "input" of an answer to GET /outputs/N; -1 when there is none.
int inputOf(const std::string& body) {
  const auto at = body.find("\"input\": ");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 9);
}

class IdleProgramTest : public test::DaemonTest {
 protected:
  // A Kramer 8x2 on a pseudo-terminal with the simulator options `simOptions`, and the headless
  // program on it with `extra` settings.
  void start(std::vector<std::string> simOptions, const json& extra) {
    std::vector<std::string> args{"serial", "kramer", "--link", link_.string()};
    args.insert(args.end(), simOptions.begin(), simOptions.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
    json settings{{"Connection Method", 0},
                  {"Matrix Type Name", "Kramer 8x2"},
                  {"Serial Port Name", link_.filename().string()}};
    settings.update(extra);
    startDaemon(settings, test::serialPortEnvironment(link_, emptyTree_.path()));
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  }

  std::string get(const std::string& path) {
    return testing::exchange(static_cast<std::uint16_t>(httpPort_), "GET " + path + " HTTP/1.1\r\n\r\n").body;
  }

  serialtest::TempDir simDir_;
  fs::path link_ = simDir_ / "kramer-idle";
  serialtest::TempDir emptyTree_;
  std::unique_ptr<serialtest::RouterSim> sim_;
};

TEST_F(IdleProgramTest, ASwitchMadeAtTheRouterShowsThroughRest) {
  // The router moves output 1 on by one input every 2 s by itself, as from its own panel.
  start({"--self-switch-every", "2000"}, json{{"Refresh Interval", 1}});
  // As read when the program opened the router; nothing but a refresh can change it now.
  const int opened = inputOf(get("/outputs/0"));
  ASSERT_GE(opened, 1);
  std::string body;
  EXPECT_TRUE(eventually([&] {
    body = get("/outputs/0");
    return inputOf(body) != opened;
  }, 15s)) << body;
  const int shown = inputOf(body);
  // What REST shows is a routing that the router had, and nothing was switched through the
  // port: every frame the program sent was a status query.
  ASSERT_TRUE(sim_->sync().has_value());
  bool routerHadIt = false;
  for (const auto& line : sim_->seen()) {
    if (line.starts_with("rx ")) {
      EXPECT_EQ(line, "rx 00 a1");
    }
    if (line.starts_with("routing " + std::to_string(shown) + " ")) routerHadIt = true;
  }
  EXPECT_TRUE(routerHadIt) << "input " << shown;
}

TEST_F(IdleProgramTest, ASilentRouterIsReportedDisconnectedAndBackWhenItAnswers) {
  start({}, json{{"Refresh Interval", 1}});
  EXPECT_NE(get("/info").find("\"connected\": true"), std::string::npos);
  ASSERT_TRUE(sim_->control("silent"));
  std::string info;
  EXPECT_TRUE(eventually([&] { return (info = get("/info")).find("\"connected\": false") != std::string::npos; },
                         15s))
      << info;
  EXPECT_TRUE(daemon_->waitForErr("Router status: Disconnected")) << daemon_->err();
  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(eventually([&] { return (info = get("/info")).find("\"connected\": true") != std::string::npos; },
                         15s))
      << info;
}

TEST_F(IdleProgramTest, ALineProtocolClientIsNotCutForBeingQuiet) {
  start({}, json{{"HTTP Read Timeout", 0.3}, {"Refresh Interval", 0}});
  // An HTTP client that stops in its head is cut after the (shortened) read time-out...
  testing::TestConnection http(static_cast<std::uint16_t>(httpPort_));
  ASSERT_TRUE(http.send("GET /info HTTP/1.1\r\n"));
  testing::TestConnection line(static_cast<std::uint16_t>(httpPort_));
  ASSERT_TRUE(line.send("MATRIXSIZE\n\r"));
  EXPECT_EQ(line.readUntil("\r\n"), "8x2\r\n");
  bool closed = false;
  EXPECT_EQ(http.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  // ...while the line client, quiet since its reply and for a while more, is still served.
  EXPECT_TRUE(line.stillOpenAfter(900ms));
  ASSERT_TRUE(line.send("MATRIXSIZE\n\r"));
  EXPECT_EQ(line.readUntil("\r\n"), "8x2\r\n");
}

}  // namespace
}  // namespace zirido
