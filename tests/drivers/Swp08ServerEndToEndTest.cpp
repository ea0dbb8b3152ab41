// A control system speaking SW-P-08 to the headless program's SW-P-08 server, which drives a
// Videohub (`router-sim videohub`) or an SW-P-08 router on a serial port (`router-sim swp08
// --pty`): it reads the routing and the names, switches through the program (confirmed only
// when the router took the switch), hears every change whoever made it, and is refused while
// an API token guards the program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DaemonTest.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace swp08_server_end_to_end {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SimProcess;

std::string framed(const swp08::Bytes& data) {
  const auto bytes = swp08::frame(data);
  return std::string(bytes.begin(), bytes.end());
}
const std::string kAck(swp08::kAckBytes.begin(), swp08::kAckBytes.end());
const std::string kNak(swp08::kNakBytes.begin(), swp08::kNakBytes.end());

std::string putOutput(int port, int output, int input) {
  const std::string body = json{{"input", input}}.dump();
  return test::httpExchange(port, "PUT /outputs/" + std::to_string(output) +
                                      " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The program, serving its router over SW-P-08 on serverPort_.
class Swp08ServingTest : public test::DaemonTest {
 protected:
  void startServing(json settings, const std::vector<std::string>& env = {}) {
    settings["SW-P-08 Server Port"] = serverPort_;
    startDaemon(settings, env);
    ASSERT_TRUE(daemon_->waitForErr("SW-P-08 server listening on 127.0.0.1 port " + std::to_string(serverPort_), 20s))
        << daemon_->err();
    ASSERT_TRUE(daemon_->waitForErr("Router status: Connected", 20s)) << daemon_->err();
  }

  // What a client reads of a router whose destination d is on source d (d < 8): the tally dump
  // and an interrogate.
  static void expectStraightRouting(test::RawClient& client) {
    ASSERT_TRUE(client.send(framed(swp08::tallyDumpRequest(0, 0))));
    ASSERT_TRUE(client.readUntil(kAck + framed(swp08::tallyDump(0, 0, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7},
                                                                 swp08::DumpForm::Byte)[0])));
    ASSERT_TRUE(client.send(framed(swp08::interrogate(0, 0, 3))));
    ASSERT_TRUE(client.readUntil(framed(swp08::tally({0, 0, 3, 3}))));
  }

  int serverPort_ = test::freeLoopbackPort();
  std::unique_ptr<SimProcess> sim_;
};

class Swp08ServerEndToEndTest : public Swp08ServingTest {
 protected:
  // The program drives a 12 x 8 Videohub (output o on input o) and serves it over SW-P-08.
  void start(std::vector<std::string> simOptions, json extra = json::object()) {
    std::vector<std::string> args{"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8"};
    args.insert(args.end(), simOptions.begin(), simOptions.end());
    sim_ = std::make_unique<SimProcess>(args);
    ASSERT_NE(sim_->port(), 0);
    json settings{{"Connection Method", 4}, {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(sim_->port())}};
    settings.update(extra);
    startServing(settings);
  }
};

TEST_F(Swp08ServerEndToEndTest, AControlSystemReadsSwitchesAndHearsEveryChange) {
  start({"--nak-outputs", "5"});
  test::RawClient panel(static_cast<std::uint16_t>(serverPort_));
  test::RawClient other(static_cast<std::uint16_t>(serverPort_));
  ASSERT_TRUE(panel.connected() && other.connected());

  // The whole table, in the byte form that a router of this size uses.
  ASSERT_NO_FATAL_FAILURE(expectStraightRouting(panel));
  const std::vector<std::string> inputNames{"Input 1", "Input 2", "Input 3", "Input 4",  "Input 5",  "Input 6",
                                            "Input 7", "Input 8", "Input 9", "Input 10", "Input 11", "Input 12"};
  ASSERT_TRUE(panel.send(framed(swp08::allSourceNamesRequest(0, 0, swp08::NameLength::Eight))));
  ASSERT_TRUE(panel.readUntil(framed(swp08::sourceNames(0, 0, swp08::NameLength::Eight, 0, inputNames)[0])));
  // Names of 32 characters (code 4), four to a message.
  const std::vector<std::string> outputNames{"Output 1", "Output 2", "Output 3", "Output 4",
                                             "Output 5", "Output 6", "Output 7", "Output 8"};
  const auto longNames = swp08::destinationNames(0, swp08::NameLength::ThirtyTwo, 0, outputNames);
  ASSERT_EQ(longNames.size(), 2u);
  ASSERT_TRUE(panel.send(framed(swp08::allDestinationNamesRequest(0, swp08::NameLength::ThirtyTwo))));
  ASSERT_TRUE(panel.readUntil(kAck + framed(longNames[0]) + framed(longNames[1]))) << daemon_->err();

  // A switch the router takes: CONNECTED to every client, once the router has it.
  ASSERT_TRUE(panel.send(framed(swp08::connect({0, 0, 2, 9}))));
  const std::string connected = framed(swp08::connected({0, 0, 2, 9}));
  ASSERT_TRUE(other.readUntil(connected)) << daemon_->err();
  ASSERT_TRUE(panel.readUntil(connected));
  EXPECT_TRUE(sim_->waitForLine("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 9\\n\\n"));

  // A switch the router refuses: no CONNECTED, the destination's tally as it stands.
  ASSERT_TRUE(panel.send(framed(swp08::connect({0, 0, 5, 1}))));
  ASSERT_TRUE(panel.readUntil(framed(swp08::tally({0, 0, 5, 5})))) << daemon_->err();
  EXPECT_EQ(panel.received().find(framed(swp08::connected({0, 0, 5, 1}))), std::string::npos);

  // A switch made elsewhere (REST) reaches the control system too.
  putOutput(httpPort_, 1, 4);
  ASSERT_TRUE(other.readUntil(framed(swp08::connected({0, 0, 1, 4})))) << daemon_->err();

  // A broken frame is answered NAK and changes nothing.
  ASSERT_TRUE(other.send(std::string("\x10\x02\x02\x00\x00\x03\x00\x05\x00\x10\x03", 11)));
  ASSERT_TRUE(other.readUntil(framed(swp08::connected({0, 0, 1, 4})) + kNak)) << [&] {
    std::string hex;
    for (unsigned char c : other.received()) hex += " " + std::to_string(c);
    return hex;
  }();
}

TEST_F(Swp08ServerEndToEndTest, WhileAnApiTokenIsSetSwitchesAreRefusedUnlessAllowed) {
  start({}, json{{"HTTP API Token", "secret"}});
  test::RawClient panel(static_cast<std::uint16_t>(serverPort_));
  ASSERT_TRUE(panel.send(framed(swp08::connect({0, 0, 2, 9}))));
  ASSERT_TRUE(panel.readUntil(kNak));
  // Reading stays open.
  ASSERT_TRUE(panel.send(framed(swp08::interrogate(0, 0, 2))));
  ASSERT_TRUE(panel.readUntil(kNak + kAck + framed(swp08::tally({0, 0, 2, 2}))));
  EXPECT_TRUE(daemon_->waitForErr("SW-P-08 server: refusing switches from")) << daemon_->err();
  EXPECT_EQ(sim_->countLines("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 9\\n\\n"), 0u);
}

// The whole chain: the control system -> the program's SW-P-08 server -> the program -> an
// SW-P-08 router of 12 sources and 8 destinations on a serial port (the simulator's
// pseudo-terminal, the only serial port the program is shown).
class Swp08ChainTest : public Swp08ServingTest {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
        "swp08", "--listen", "127.0.0.1:0", "--pty", link_.string(), "--inputs", "12", "--outputs", "8",
        "--nak-outputs", "5", "--unanswered-outputs", "6"});
    ASSERT_TRUE(sim_->waitForLine("ready " + link_.string()));
    startServing(json{{"Connection Method", 5},
                      {"SW-P-08 Router Address", link_.string()},
                      {"SW-P-08 Inputs", 12},
                      {"SW-P-08 Outputs", 8}},
                 {"ZIRIDO_EXTRA_SERIAL_PORTS=" + link_.string(), "ZIRIDO_SERIAL_SYSFS_DIR=" + emptyTree_.path().string()});
    // The router's tally dump has arrived: the last destination shows its source.
    ASSERT_TRUE(test::eventually([&] {
      return test::httpExchange(httpPort_, "GET /outputs/7 HTTP/1.1\r\nHost: localhost\r\n\r\n")
                 .find("\"input\": 8") != std::string::npos;
    })) << daemon_->err();
  }

  test::TempDir emptyTree_;  // the machine's own ports are never listed
  std::filesystem::path link_ = dir_.path() / "swp08-line";
};

TEST_F(Swp08ChainTest, AControlSystemDrivesASerialRouterThroughTheProgram) {
  test::RawClient panel(static_cast<std::uint16_t>(serverPort_));
  test::RawClient other(static_cast<std::uint16_t>(serverPort_));
  ASSERT_TRUE(panel.connected() && other.connected());

  // What the router on the line reported, as the program serves it.
  ASSERT_NO_FATAL_FAILURE(expectStraightRouting(panel));

  // A switch the serial router takes: sent down the line, CONNECTED to every client once the
  // router has reported it.
  ASSERT_TRUE(panel.send(framed(swp08::connect({0, 0, 2, 9}))));
  const std::string connected = framed(swp08::connected({0, 0, 2, 9}));
  ASSERT_TRUE(other.readUntil(connected)) << daemon_->err();
  ASSERT_TRUE(panel.readUntil(connected));
  EXPECT_TRUE(sim_->waitForLine("rx 0 02 00 00 02 09"));
  EXPECT_TRUE(sim_->waitForLine("routing 2 9"));

  // Switches the router does not make (a NAK; an ACK never followed by CONNECTED): no CONNECTED,
  // the destination's tally as it stands.
  struct Refused {
    int destination;
    const char* simLine;
  };
  for (const Refused& row : {Refused{5, "refused 5 1"}, Refused{6, "unanswered 6 1"}}) {
    SCOPED_TRACE(row.simLine);
    ASSERT_TRUE(panel.send(framed(swp08::connect({0, 0, row.destination, 1}))));
    ASSERT_TRUE(panel.readUntil(framed(swp08::tally({0, 0, row.destination, row.destination})))) << daemon_->err();
    EXPECT_TRUE(sim_->waitForLine(row.simLine));
    EXPECT_EQ(panel.received().find(framed(swp08::connected({0, 0, row.destination, 1}))), std::string::npos);
    EXPECT_EQ(other.received().find(framed(swp08::connected({0, 0, row.destination, 1}))), std::string::npos);
  }

  // A switch at the router's own panel reaches every client through the program.
  ASSERT_EQ(::kill(sim_->pid(), SIGHUP), 0);
  ASSERT_TRUE(sim_->waitForLine("routing 0 1"));
  const std::string fromPanel = framed(swp08::connected({0, 0, 0, 1}));
  EXPECT_TRUE(panel.readUntil(fromPanel)) << daemon_->err();
  EXPECT_TRUE(other.readUntil(fromPanel)) << daemon_->err();
}

}  // namespace swp08_server_end_to_end
}  // namespace zirido
