// The headless program with an SW-P-08 router (connection method 5), driven through its REST
// API against `router-sim swp08`: the routing comes from the router's tally dump and its
// names become the labels; a switch counts only when the router reports the destination
// connected; a switch made at the router shows on its own; a router that goes away or falls
// silent is reported and reconnected on its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/MainWindowController.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace swp08_end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::SimProcess;

json rest(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  const std::string answer = test::httpExchange(port, request + "\r\n" + body);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return json::parse(answer.substr(start + 4), nullptr, false);
}

json switchOutput(int port, int output, int input) {
  return rest(port, "PUT", "/outputs/" + std::to_string(output), json{{"input", input}}.dump());
}

std::vector<int> routingOf(int port) {
  std::vector<int> inputs;
  const json outputs = rest(port, "GET", "/outputs");
  if (!outputs.is_array()) return inputs;
  for (const auto& output : outputs) inputs.push_back(output.value("input", -1));
  return inputs;
}

bool connectedOf(int port) {
  const json info = rest(port, "GET", "/info");
  return info.is_object() && info.value("connected", false);
}

class Swp08EndToEndTest : public ::testing::Test {
 protected:
  // A router of 6 sources and 4 destinations, as the settings say.
  void startDaemon(std::uint16_t routerPort, json extra = json::object()) {
    json settings{{"Connection Method", 5},
                  {"SW-P-08 Router Address", "127.0.0.1:" + std::to_string(routerPort)},
                  {"SW-P-08 Inputs", 6},
                  {"SW-P-08 Outputs", 4},
                  {"HTTPPortNumber", httpPort_}};
    settings.update(extra);
    std::ofstream(settings_) << settings.dump();
    daemon_ = std::make_unique<test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                                                   std::vector<std::string>{"--settings", settings_.string()},
                                                   outputDir_.path());
  }

  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
    daemon_.reset();
  }

  void TearDown() override { stopDaemon(); }

  test::TempDir dir_;
  test::TempDir outputDir_;
  fs::path settings_ = dir_.path() / "settings.json";
  int httpPort_ = test::freeLoopbackPort();
  std::unique_ptr<test::ChildProcess> daemon_;
};

// The sim starts destination d on source d mod 6; a router on another matrix and level, or one
// that sends its dump in the byte form, gives the same table.
TEST_F(Swp08EndToEndTest, RoutingComesFromTheTallyDumpAndNamesBecomeLabels) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    json settings;
  };
  const std::vector<Row> rows{
      {"word form, 8-character names", {}, json{{"SW-P-08 Name Length", 8}}},
      {"byte form, 4-character names", {"--dump-form", "byte"}, json{{"SW-P-08 Name Length", 4}}},
      {"matrix 3 level 20 (extended messages)",
       {"--matrix", "3", "--level", "20"},
       json{{"SW-P-08 Matrix", 3}, {"SW-P-08 Level", 20}, {"SW-P-08 Name Length", 16}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"swp08",  "--listen",       "127.0.0.1:0", "--inputs",        "6",
                                  "--outputs", "4",           "--input-labels", "Camera 1,VT", "--output-labels",
                                  "Programme"};
    args.insert(args.end(), row.simOptions.begin(), row.simOptions.end());
    SimProcess sim(args);
    ASSERT_NE(sim.port(), 0);
    startDaemon(sim.port(), row.settings);
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }))
        << daemon_->err();
    const json info = rest(httpPort_, "GET", "/info");
    EXPECT_EQ(info.value("connection", ""), "swp08");
    EXPECT_EQ(info.value("numberOfInputs", 0), 6);
    EXPECT_EQ(info.value("numberOfOutputs", 0), 4);
    const int width = row.settings.value("SW-P-08 Name Length", 12);
    ASSERT_TRUE(test::eventually([&] {
      return rest(httpPort_, "GET", "/inputs/0").value("label", "") == std::string("Camera 1").substr(0, width);
    })) << rest(httpPort_, "GET", "/inputs/0").dump();
    EXPECT_EQ(rest(httpPort_, "GET", "/inputs/1").value("label", ""), "VT");
    EXPECT_EQ(rest(httpPort_, "GET", "/inputs/5").value("label", ""), "IN6");
    // Destination names come after the source names.
    EXPECT_TRUE(test::eventually([&] {
      return rest(httpPort_, "GET", "/outputs/0").value("label", "") == std::string("Programme").substr(0, width);
    })) << rest(httpPort_, "GET", "/outputs/0").dump();
    EXPECT_EQ(rest(httpPort_, "GET", "/outputs/1").value("label", ""), "OUT2");
    stopDaemon();
  }
}

// The answer to switching output 2 to input 5 (both 0-based in the request, as on the wire;
// GET shows inputs from 1), and what the table shows
// afterwards: the router's report after a switch that took, the old input after one that
// did not.
TEST_F(Swp08EndToEndTest, ASwitchCountsOnlyWhenTheRouterReportsItConnected) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    json answer;
  };
  const std::vector<Row> rows{
      {"connected", {}, json{{"success", true}}},
      {"refused with NAK", {"--nak-outputs", "2"}, json{{"success", false}, {"error", kRouterRefusedSwitchError}}},
      {"acknowledged, never connected",
       {"--unanswered-outputs", "2"},
       json{{"success", false}, {"error", kRouterDidNotAnswerError}}},
      // Its fourth frame (after the dump and the two names requests) is the connect.
      {"connection reset on the connect",
       {"--reset-after", "4"},
       json{{"success", false}, {"error", kRouterLinkClosedError}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"swp08", "--listen", "127.0.0.1:0", "--inputs", "6", "--outputs", "4"};
    args.insert(args.end(), row.simOptions.begin(), row.simOptions.end());
    SimProcess sim(args);
    ASSERT_NE(sim.port(), 0);
    startDaemon(sim.port());
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }));

    EXPECT_EQ(switchOutput(httpPort_, 2, 5), row.answer);
    const bool made = row.answer.value("success", false);
    // The connect went out as the short form carries it: destination 2, source 5.
    EXPECT_TRUE(sim.waitForLine("rx 1 02 00 00 02 05"));
    EXPECT_EQ(sim.countLines("routing 2 5"), made ? 1u : 0u);
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(2) == (made ? 6 : 3); }));
    if (row.answer.value("error", "") == kRouterLinkClosedError) {
      // The link is gone and comes back on its own.
      EXPECT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
    } else {
      // Another destination is not held up by whatever became of that one.
      EXPECT_EQ(switchOutput(httpPort_, 1, 0), (json{{"success", true}}));
      EXPECT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(1) == 1; }));
    }
    stopDaemon();
  }
}

TEST_F(Swp08EndToEndTest, ASwitchMadeAtTheRouterShowsOnItsOwn) {
  // Destination 0 moves on to the next source three times, as the router's panel would.
  SimProcess sim({"swp08", "--listen", "127.0.0.1:0", "--inputs", "6", "--outputs", "4", "--push-every-ms", "300",
                  "--push-count", "3"});
  ASSERT_NE(sim.port(), 0);
  startDaemon(sim.port());
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  ASSERT_TRUE(sim.waitForLine("routing 0 3"));
  EXPECT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{4, 2, 3, 4}; }))
      << daemon_->err();
}

TEST_F(Swp08EndToEndTest, ARouterThatStopsIsReportedRefusedAndReconnectedWhenBack) {
  const std::uint16_t port = test::unusedLoopbackPort();
  const std::vector<std::string> args{"swp08",     "--listen", "127.0.0.1:" + std::to_string(port),
                                      "--inputs",  "6",        "--outputs",
                                      "4"};
  auto sim = std::make_unique<SimProcess>(args);
  ASSERT_EQ(sim->port(), port);
  startDaemon(port);
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_EQ(switchOutput(httpPort_, 3, 0), (json{{"success", true}})) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 1}; })) << daemon_->err();

  sim.reset();
  ASSERT_TRUE(test::eventually([&] { return !connectedOf(httpPort_); })) << daemon_->err();
  EXPECT_TRUE(daemon_->waitForErr("The SW-P-08 router closed the connection")) << daemon_->err();
  EXPECT_EQ(routingOf(httpPort_), (std::vector<int>{1, 2, 3, 1}));  // as last known
  EXPECT_EQ(switchOutput(httpPort_, 3, 2), (json{{"success", false}, {"error", kRouterNotConnectedError}}));

  sim = std::make_unique<SimProcess>(args);
  ASSERT_EQ(sim->port(), port);
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return connectedOf(httpPort_); }));
  // The new router's own table replaces the old one.
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }));
  EXPECT_EQ(switchOutput(httpPort_, 0, 4), (json{{"success", true}}));
  EXPECT_TRUE(sim->waitForLine("routing 0 4"));
}

TEST_F(Swp08EndToEndTest, ASilentRouterIsFoundOutAndReconnected) {
  // From its fourth frame on (after the dump and names requests) the router answers nothing.
  SimProcess sim({"swp08", "--listen", "127.0.0.1:0", "--inputs", "6", "--outputs", "4", "--silent-after", "4"});
  ASSERT_NE(sim.port(), 0);
  startDaemon(sim.port());
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_EQ(switchOutput(httpPort_, 1, 3), (json{{"success", false}, {"error", kRouterDidNotAnswerError}}));
  ASSERT_TRUE(daemon_->waitForErr("The SW-P-08 router did not answer within 5000 ms; closing the connection", 20s))
      << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr(kRouterLostLine, 20s)) << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
}

}  // namespace swp08_end_to_end
}  // namespace zirido
