// The headless program with a Videohub by static address, driven through its REST API against
// `router-sim videohub`: a router that stops or resets the connection is reported as
// disconnected, switches to it are refused, and it is reconnected on its own; a busy router
// shows in GET /outputs while it pushes; after a storm of switches the API shows exactly the
// router's routing; a switch counts only when the router acknowledged it, and an output the
// router reports locked by another client is refused before it is sent.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/MainWindowController.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/DaemonTest.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SimProcess;
using test::connectedOf;
using test::rest;
using test::routingOf;
using test::switchOutput;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The routing in the router's dump to a client of its own: output o fed by input routing[o].
std::vector<int> routerRouting(std::uint16_t port, int outputs) {
  test::RawClient client(port);
  const auto dump = client.readUntil("VIDEO OUTPUT LOCKS:");
  std::vector<int> routing;
  if (!dump) return routing;
  const auto start = dump->find("VIDEO OUTPUT ROUTING:\n");
  if (start == std::string::npos) return routing;
  std::size_t at = start + 22;
  for (int o = 0; o < outputs; ++o) {
    const auto end = dump->find('\n', at);
    const std::string line = dump->substr(at, end - at);
    routing.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    at = end + 1;
  }
  return routing;
}

class VideohubEndToEndTest : public test::DaemonTest {
 protected:
  void startDaemon(std::uint16_t routerPort) {
    DaemonTest::startDaemon(json{{"Connection Method", 4},
                                 {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(routerPort)}});
  }
};

TEST_F(VideohubEndToEndTest, StoppedRouterIsReportedAndRefusedUntilItIsBackOnItsOwn) {
  const std::uint16_t port = test::unusedLoopbackPort();
  const std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:" + std::to_string(port), "--inputs",
                                         "12", "--outputs", "8"};
  auto sim = std::make_unique<SimProcess>(args);
  ASSERT_EQ(sim->port(), port);
  startDaemon(port);
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_TRUE(connectedOf(httpPort_));
  EXPECT_EQ(switchOutput(httpPort_, 3, 9), (json{{"success", true}}));
  // The API shows the switch at once; the router's own report is what counts after it is gone.
  ASSERT_TRUE(daemon_->waitForErr("Received block from Videohub: VIDEO OUTPUT ROUTING:\n3 9")) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(3) == 10; }));

  sim.reset();
  ASSERT_TRUE(test::eventually([&] { return !connectedOf(httpPort_); })) << daemon_->err();
  EXPECT_TRUE(daemon_->waitForErr("Router status: Disconnected")) << daemon_->err();
  const json info = rest(httpPort_, "GET", "/info");
  EXPECT_EQ(info.value("connected", true), false);
  EXPECT_EQ(info.value("numberOfOutputs", 0), 8);
  EXPECT_EQ(routingOf(httpPort_), (std::vector<int>{1, 2, 3, 10, 5, 6, 7, 8}));  // as last known
  EXPECT_EQ(switchOutput(httpPort_, 3, 0), (json{{"success", false}, {"error", kRouterNotConnectedError}}));
  EXPECT_EQ(rest(httpPort_, "GET", "/outputs/3").value("input", 0), 10);

  sim = std::make_unique<SimProcess>(args);
  ASSERT_EQ(sim->port(), port);
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return connectedOf(httpPort_); }));
  EXPECT_EQ(switchOutput(httpPort_, 5, 0), (json{{"success", true}}));
  ASSERT_TRUE(sim->waitForLine("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n5 0\\n\\n"));
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4, 5, 1, 7, 8}; }));
  const std::string err = daemon_->err();
  EXPECT_EQ(occurrences(err, "Videohub NSStreamEventEndEncountered"), 1u) << err;
  EXPECT_EQ(occurrences(err, kRouterLostLine), 1u) << err;
  EXPECT_EQ(occurrences(err, kRouterBackLine), 1u) << err;
}

TEST_F(VideohubEndToEndTest, ResetConnectionIsReportedAndReconnectedOnItsOwn) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8", "--reset-after", "2"});
  startDaemon(sim.port());
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_EQ(switchOutput(httpPort_, 1, 4), (json{{"success", true}}));
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(1) == 5; }));
  // Written, then reset unanswered: a switch the router never acknowledged is no success.
  EXPECT_EQ(switchOutput(httpPort_, 2, 4), (json{{"success", false}, {"error", kRouterLinkClosedError}}));
  ASSERT_TRUE(sim.waitForLine("client 1 reset"));
  ASSERT_TRUE(daemon_->waitForErr(kRouterLostLine, 20s)) << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
  ASSERT_TRUE(test::eventually([&] { return connectedOf(httpPort_); }));
  EXPECT_EQ(switchOutput(httpPort_, 6, 11), (json{{"success", true}}));
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 5, 3, 4, 5, 6, 12, 8}; }));
  const std::string err = daemon_->err();
  EXPECT_EQ(occurrences(err, "Error occured with connection to Videohub: "), 1u) << err;
  EXPECT_EQ(occurrences(err, kRouterLostLine), 1u) << err;
  EXPECT_EQ(occurrences(err, "Too many commands waiting"), 0u) << err;
}

// The path to the router goes dead without closing: the program finds out by itself (a ping
// left unanswered), says the router is gone, and reconnects.
TEST_F(VideohubEndToEndTest, SilentRouterIsFoundOutAndReconnected) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8", "--silent-after", "1"});
  startDaemon(sim.port());
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  ASSERT_TRUE(sim.waitForLine("client 1 silent"));
  ASSERT_TRUE(daemon_->waitForErr("Videohub did not answer within 5000 ms; closing the connection", 20s))
      << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr(kRouterLostLine, 20s)) << daemon_->err();
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
}

TEST_F(VideohubEndToEndTest, BusyRouterShowsInTheApiWhileItPushes) {
  // Once connected, the router moves output 0 to the next input every 20 ms, 100 times.
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "200", "--outputs", "4", "--push-every-ms",
                  "20", "--push-count", "100"});
  startDaemon(sim.port());
  ASSERT_TRUE(sim.waitForLine("push 1:"));
  std::vector<int> seen;  // output 0 (1-based) as each GET /outputs showed it
  ASSERT_TRUE(test::eventually([&] {
    const auto routing = routingOf(httpPort_);
    if (!routing.empty()) seen.push_back(routing[0]);
    return !routing.empty() && routing[0] == 101;
  }));
  // The pushes show as they come (the view stays within a push or two of the router), not
  // only once the stream stops; and the routing only ever moves on.
  std::set<int> during;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1]) << i;
    }
    if (seen[i] > 1 && seen[i] < 101) during.insert(seen[i]);
  }
  EXPECT_GE(during.size(), 5u) << ::testing::PrintToString(seen);
}

TEST_F(VideohubEndToEndTest, AfterAStormOfSwitchesTheApiShowsTheRoutersRouting) {
  constexpr int kOutputs = 40;
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "40", "--outputs", std::to_string(kOutputs)});
  startDaemon(sim.port());
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  // Four clients switch as fast as they can for a few seconds; the router pushes each change
  // to the program.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, succeeded{0}, refused{0};
  std::mutex othersMutex;
  std::vector<std::string> others;  // any other answer, to be named when it comes
  std::vector<std::thread> switchers;
  for (int t = 0; t < 4; ++t) {
    switchers.emplace_back([&, t] {
      for (int k = 0; !stop; ++k) {
        const json answer = switchOutput(httpPort_, (k * 7 + t * 11) % kOutputs, (k * 13 + t) % 40);
        ++answered;
        if (answer == json{{"success", true}}) ++succeeded;
        // On a loaded machine the driver's command queue may fill; such a switch is refused
        // openly, never answered as made.
        else if (answer == json{{"success", false}, {"error", "The router did not take the switch"}}) ++refused;
        else {
          std::lock_guard lock(othersMutex);
          others.push_back(answer.dump());
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& switcher : switchers) switcher.join();
  EXPECT_EQ(succeeded.load() + refused.load(), answered.load()) << ::testing::PrintToString(others);
  EXPECT_GT(succeeded.load(), 0);
  // Once both sides are quiet, the API shows exactly what the router has. The switches
  // answered last may still wait in the program's queue to the router, so the router is read
  // again until both agree.
  std::vector<int> expected;
  const auto agree = [&] {
    expected.clear();
    for (int input : routerRouting(sim.port(), kOutputs)) expected.push_back(input + 1);
    return expected.size() == static_cast<std::size_t>(kOutputs) && routingOf(httpPort_) == expected;
  };
  ASSERT_TRUE(test::eventually(agree))
      << ::testing::PrintToString(routingOf(httpPort_)) << " vs " << ::testing::PrintToString(expected);
  const std::string err = daemon_->err();
  EXPECT_EQ(occurrences(err, "without a blank line"), 0u);
  EXPECT_LE(occurrences(err, "Too many commands waiting"), 1u);  // said once per link at most
}

// What the router answers to a switch decides what the REST API answers, and the API keeps
// showing the input the router reports. Each row: the simulator's option for output 2 (0-based),
// the answer to switching output 2, and whether the switch reached the router.
TEST_F(VideohubEndToEndTest, ASwitchCountsOnlyWhenTheRouterAckedIt) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    json answer;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"acknowledged", {}, json{{"success", true}}, true},
      {"refused", {"--nak-outputs", "2"}, json{{"success", false}, {"error", kRouterRefusedSwitchError}}, true},
      {"never answered", {"--unanswered-outputs", "2"},
       json{{"success", false}, {"error", kRouterDidNotAnswerError}}, true},
      {"locked by another client", {"--locked-outputs", "2"},
       json{{"success", false}, {"error", "Output 3 is locked by another client of the router"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8"};
    args.insert(args.end(), row.simOptions.begin(), row.simOptions.end());
    SimProcess sim(args);
    ASSERT_NE(sim.port(), 0);
    startDaemon(sim.port());
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}; }));
    const bool locked = row.simOptions.size() == 2 && row.simOptions[0] == "--locked-outputs";
    // The router's own lock shows beside the operator's, and only on its output.
    const json output2 = rest(httpPort_, "GET", "/outputs/2");
    EXPECT_EQ(output2.value("locked", !locked), locked) << output2.dump();
    EXPECT_EQ(output2.contains("lockedBy"), locked) << output2.dump();
    if (locked) { EXPECT_EQ(output2.value("lockedBy", ""), "router"); }
    const json list = rest(httpPort_, "GET", "/outputs");
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.at(2).value("lockedBy", ""), locked ? "router" : "") << list.dump();
    EXPECT_FALSE(list.at(1).contains("lockedBy"));
    EXPECT_EQ(list.at(1).value("locked", true), false);

    EXPECT_EQ(switchOutput(httpPort_, 2, 9), row.answer);
    const bool made = row.answer.value("success", false);
    // The cached input goes back when the switch failed; the router's report follows one that took.
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(2) == (made ? 10 : 3); }));
    const std::string block = "client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 9\\n\\n";
    if (row.sent) {
      ASSERT_TRUE(sim.waitForLine(block));
    }
    EXPECT_EQ(sim.countLines(block), row.sent ? 1u : 0u);
    // Other outputs are not touched by whatever held output 2.
    if (!row.simOptions.empty() && row.simOptions[0] != "--unanswered-outputs") {
      EXPECT_EQ(switchOutput(httpPort_, 1, 4), (json{{"success", true}}));
    }
    stopDaemon();
  }
}

// A switch on its way when the link goes is failed to its caller, with a console line, not
// answered as made and then forgotten.
TEST_F(VideohubEndToEndTest, ASwitchWaitingWhenTheLinkClosesIsFailed) {
  const std::uint16_t port = test::unusedLoopbackPort();
  auto sim = std::make_unique<SimProcess>(std::vector<std::string>{
      "videohub", "--listen", "127.0.0.1:" + std::to_string(port), "--inputs", "12", "--outputs", "8",
      "--unanswered-outputs", "4"});
  ASSERT_EQ(sim->port(), port);
  startDaemon(port);
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  json answer;
  std::thread switcher([&] { answer = switchOutput(httpPort_, 4, 6); });
  const bool reached = sim->waitForLine("client 1 block left unanswered").has_value();
  sim.reset();  // the router goes while the switch waits for its answer
  switcher.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(answer, (json{{"success", false}, {"error", kRouterLinkClosedError}}));
  EXPECT_TRUE(daemon_->waitForErr(
      "The Videohub connection closed before the router answered the switch of output 5 to input 7"))
      << daemon_->err();
  EXPECT_EQ(rest(httpPort_, "GET", "/outputs/4").value("input", 0), 5);
}


// A router of protocol 2.8 says its take mode, which GET /info shows; one of older firmware
// says none, and /info has no such member. Blocks the program does not use are named in one
// console line each, not copied whole.
TEST_F(VideohubEndToEndTest, TheRoutersTakeModeShowsAndUnusedBlocksAreNamedOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    std::optional<bool> takeMode;
  };
  const std::vector<Row> rows = {
      {"older firmware", {}, std::nullopt},
      {"take mode on", {"--take-mode", "on", "--end-prelude"}, true},
      {"take mode off", {"--take-mode", "off", "--end-prelude"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:0", "--inputs", "4", "--outputs", "4",
                                     "--extra", "NETWORK INTERFACE 0:\\nName: 1GbE\\nMAC Address: 7c:2e:0d:0a:51:50\\n\\n"};
    args.insert(args.end(), row.simOptions.begin(), row.simOptions.end());
    SimProcess sim(args);
    ASSERT_NE(sim.port(), 0);
    startDaemon(sim.port());
    ASSERT_TRUE(daemon_->waitForErr("Received Videohub block NETWORK INTERFACE 0: (not used)", 20s)) << daemon_->err();
    ASSERT_TRUE(test::eventually([&] { return connectedOf(httpPort_); }));
    const json info = rest(httpPort_, "GET", "/info");
    EXPECT_EQ(info.contains("routerTakeMode"), row.takeMode.has_value()) << info.dump();
    if (row.takeMode) { EXPECT_EQ(info.value("routerTakeMode", !*row.takeMode), *row.takeMode) << info.dump(); }
    const std::string err = daemon_->err();
    EXPECT_EQ(occurrences(err, "MAC Address"), 0u) << "an unused block is named, not copied";
    EXPECT_EQ(occurrences(err, "Received Videohub block PROTOCOL PREAMBLE: (not used)"), 1u);
    EXPECT_EQ(occurrences(err, "Received Videohub block END PRELUDE: (not used)"), row.takeMode ? 1u : 0u);
    stopDaemon();
  }
}

}  // namespace
}  // namespace zirido
