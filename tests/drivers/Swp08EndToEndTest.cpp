// The headless program with an SW-P-08 router (connection method 5), driven through its REST
// API against `router-sim swp08`, over TCP and on a serial port (the simulator's
// pseudo-terminal): the routing comes from the router's tally dump and its names become the
// labels; a switch counts only when the router reports the destination connected; a switch
// made at the router shows on its own; a router that goes away or falls silent is reported and
// reconnected on its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/MainWindowController.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/DaemonTest.hpp"

namespace zirido {
namespace swp08_end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::SimProcess;
using test::connectedOf;
using test::rest;
using test::routingOf;
using test::switchOutput;

class Swp08EndToEndTest : public test::DaemonTest {
 protected:
  // A router of 6 sources and 4 destinations, as the settings say.
  void startDaemon(std::uint16_t routerPort, json extra = json::object()) {
    json settings{{"Connection Method", 5},
                  {"SW-P-08 Router Address", "127.0.0.1:" + std::to_string(routerPort)},
                  {"SW-P-08 Inputs", 6},
                  {"SW-P-08 Outputs", 4}};
    settings.update(extra);
    DaemonTest::startDaemon(settings);
  }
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

// The same router on a serial port: the simulator's pseudo-terminal, listed to the program
// as an extra serial port (and nothing else: no port of the machine is ever opened).
class Swp08SerialEndToEndTest : public Swp08EndToEndTest {
 protected:
  // A 6 x 4 router on the pseudo-terminal, with `simOptions`; the program opens it by `address`
  // (the link's path unless given) with `extra` settings.
  void startOnSerialPort(std::vector<std::string> simOptions, json extra = json::object(), std::string address = {}) {
    // With a (spare) TCP listener too, whose first line says the simulator is up.
    std::vector<std::string> args{"swp08",   "--listen", "127.0.0.1:0", "--pty", link_.string(),
                                  "--inputs", "6",       "--outputs",   "4"};
    args.insert(args.end(), simOptions.begin(), simOptions.end());
    sim_ = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(sim_->waitForLine("ready " + link_.string()));
    json settings{{"Connection Method", 5},
                  {"SW-P-08 Router Address", address.empty() ? link_.string() : address},
                  {"SW-P-08 Inputs", 6},
                  {"SW-P-08 Outputs", 4}};
    settings.update(extra);
    DaemonTest::startDaemon(settings, {"ZIRIDO_EXTRA_SERIAL_PORTS=" + link_.string(),
                                       "ZIRIDO_SERIAL_SYSFS_DIR=" + emptyTree_.path().string()});
  }

  std::filesystem::path link_ = dir_.path() / "swp08-line";
  test::TempDir emptyTree_;  // the machine's own ports are never listed
  std::unique_ptr<SimProcess> sim_;
};

// Opened by its path, by its name in the port list, or by a link to it, at the line settings
// the document gives (38400 baud, 8 data bits, no parity, 1 stop bit) or as set; the routing
// and names come from the router, and a switch counts once the router reports it connected.
TEST_F(Swp08SerialEndToEndTest, TheRouterIsReadAndSwitchedOverTheSerialLine) {
  struct Row {
    const char* name;
    json settings;
    std::string address;  // empty: the link's path
    const char* applied;  // as the program says it set the line
    const char* line;     // as the simulator reads the port's settings back
  };
  const fs::path alias = dir_.path() / "alias-of-the-line";
  fs::create_symlink(link_, alias);
  // A pseudo-terminal drops parity: the program's own line says what it asked for.
  const std::vector<Row> rows{
      {"by path, default line", json::object(), {}, "38400 baud, 8N1)", "line 38400 8N1 none"},
      {"by port name, 9600 baud", json{{"SW-P-08 Baud Rate", 9600}}, link_.filename().string(), "9600 baud, 8N1)",
       "line 9600 8N1 none"},
      {"by a link to it, 19200 baud, even parity", json{{"SW-P-08 Baud Rate", 19200}, {"SW-P-08 Parity", "Even"}},
       alias.string(), "19200 baud, 8E1)", "line 19200 8N1 none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startOnSerialPort({"--input-labels", "Camera 1,VT"}, row.settings, row.address);
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
    EXPECT_TRUE(daemon_->waitForErr("Found SW-P-08 router on serial port " +
                                    (row.address.empty() ? link_.string() : row.address) +
                                    " (matrix 0, level 0, 6 x 4; " + row.applied))
        << daemon_->err();
    ASSERT_TRUE(sim_->waitForLine(row.line)) << daemon_->err();
    // Nothing else was ever applied to the line.
    EXPECT_EQ(sim_->countLines("line "), 1u);
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }))
        << daemon_->err();
    EXPECT_EQ(rest(httpPort_, "GET", "/info").value("connection", ""), "swp08");
    ASSERT_TRUE(test::eventually([&] { return rest(httpPort_, "GET", "/inputs/0").value("label", "") == "Camera 1"; }));
    EXPECT_EQ(rest(httpPort_, "GET", "/inputs/5").value("label", ""), "IN6");

    EXPECT_EQ(switchOutput(httpPort_, 2, 5), (json{{"success", true}}));
    EXPECT_TRUE(sim_->waitForLine("rx 0 02 00 00 02 05"));
    EXPECT_TRUE(sim_->waitForLine("routing 2 5"));
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 6, 4}; }));
    stopDaemon();
    sim_.reset();
  }
}

TEST_F(Swp08SerialEndToEndTest, ASwitchTheRouterDoesNotMakeFailsAndTheTableKeepsTheRoutersRouting) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    json answer;
  };
  const std::vector<Row> rows{
      {"refused with NAK", {"--nak-outputs", "2"}, json{{"success", false}, {"error", kRouterRefusedSwitchError}}},
      {"acknowledged, never connected",
       {"--unanswered-outputs", "2"},
       json{{"success", false}, {"error", kRouterDidNotAnswerError}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startOnSerialPort(row.simOptions);
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
    ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }));
    EXPECT_EQ(switchOutput(httpPort_, 2, 5), row.answer);
    EXPECT_EQ(sim_->countLines("routing 2 5"), 0u);
    EXPECT_EQ(routingOf(httpPort_), (std::vector<int>{1, 2, 3, 4}));
    // The line still works: another destination switches.
    EXPECT_EQ(switchOutput(httpPort_, 1, 0), (json{{"success", true}}));
    EXPECT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 1, 3, 4}; }));
    EXPECT_TRUE(connectedOf(httpPort_));
    stopDaemon();
    sim_.reset();
  }
}

TEST_F(Swp08SerialEndToEndTest, ASwitchAtTheRoutersPanelShowsOnItsOwn) {
  startOnSerialPort({});
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }));
  // Destination 0 moves on to the next source at the panel, twice.
  for (const int expected : {2, 3}) {
    ASSERT_EQ(::kill(sim_->pid(), SIGHUP), 0);
    ASSERT_TRUE(sim_->waitForLine("routing 0 " + std::to_string(expected - 1)));
    EXPECT_TRUE(test::eventually([&] { return routingOf(httpPort_).at(0) == expected; })) << daemon_->err();
  }
  // Heard as the router's CONNECTED, and acknowledged.
  EXPECT_GE(sim_->countLines("ack 0"), 2u);
}

TEST_F(Swp08SerialEndToEndTest, ARouterThatGoesAwayIsNotConnectedAndIsReopenedWhenBack) {
  startOnSerialPort({});
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_EQ(switchOutput(httpPort_, 3, 0), (json{{"success", true}}));
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 1}; }));

  sim_.reset();  // the port goes with it
  ASSERT_TRUE(test::eventually([&] { return !connectedOf(httpPort_); })) << daemon_->err();
  EXPECT_TRUE(daemon_->waitForErr("The serial port \"" + link_.string() + "\" of the SW-P-08 router has gone away"))
      << daemon_->err();
  EXPECT_TRUE(daemon_->waitForErr(kRouterLostLine)) << daemon_->err();
  EXPECT_EQ(routingOf(httpPort_), (std::vector<int>{1, 2, 3, 1}));  // as last known
  EXPECT_EQ(switchOutput(httpPort_, 3, 2), (json{{"success", false}, {"error", kRouterNotConnectedError}}));

  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"swp08", "--listen", "127.0.0.1:0", "--pty",
                                                                link_.string(), "--inputs", "6", "--outputs", "4"});
  ASSERT_TRUE(daemon_->waitForErr(kRouterBackLine, 20s)) << daemon_->err();
  ASSERT_TRUE(test::eventually([&] { return routingOf(httpPort_) == std::vector<int>{1, 2, 3, 4}; }));
  EXPECT_EQ(switchOutput(httpPort_, 0, 4), (json{{"success", true}}));
  EXPECT_TRUE(sim_->waitForLine("routing 0 4"));
}

TEST_F(Swp08SerialEndToEndTest, ASilentRouterOnTheLineIsFoundOut) {
  // From its fourth frame on (after the dump and names requests) the router answers nothing.
  startOnSerialPort({"--silent-after", "4"});
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_EQ(switchOutput(httpPort_, 1, 3), (json{{"success", false}, {"error", kRouterDidNotAnswerError}}));
  ASSERT_TRUE(daemon_->waitForErr("The SW-P-08 router did not answer within 5000 ms; closing the connection", 20s))
      << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr(kRouterLostLine, 20s)) << daemon_->err();
  EXPECT_FALSE(connectedOf(httpPort_));
}

TEST_F(Swp08SerialEndToEndTest, LineSettingsOutsideWhatAPortTakesFallBackToTheDefaults) {
  startOnSerialPort({}, json{{"SW-P-08 Baud Rate", 12345}, {"SW-P-08 Parity", "mark"}});
  ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  EXPECT_TRUE(daemon_->waitForErr("\"SW-P-08 Baud Rate\" is not a speed a serial port can take; using 38400 baud"));
  EXPECT_TRUE(daemon_->waitForErr("\"SW-P-08 Parity\" is none, even or odd, not \"mark\"; using none"));
  EXPECT_TRUE(sim_->waitForLine("line 38400 8N1 none"));
  EXPECT_TRUE(daemon_->waitForErr("(matrix 0, level 0, 6 x 4; 38400 baud, 8N1)")) << daemon_->err();
}

}  // namespace swp08_end_to_end
}  // namespace zirido
