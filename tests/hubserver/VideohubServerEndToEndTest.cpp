// The headless program serving its router over the Videohub protocol: a serial simulator on a
// pseudo-terminal driven by the program's own Videohub driver, and two programs chained, the
// second a Videohub client of the first.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/hubserver/HubTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessDaemon.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HubClient;

const std::string kBin = ZIRIDO_BIN_DIR;

std::string restSwitch(int httpPort, int output, int input) {
  const std::string body = R"({"input": )" + std::to_string(input) + "}";
  return test::httpExchange(httpPort, "PUT /outputs/" + std::to_string(output) +
                                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One headless program with its settings and its output in `dir`, without the bus; asked to
// stop when it goes.
class Daemon : public test::HeadlessDaemon {
 public:
  Daemon(const fs::path& dir, const json& settings, const std::vector<std::string>& env = {})
      : HeadlessDaemon(dir / "settings.json", settings, dir, env, {"--dbus", "none"}) {}
  ~Daemon() { stop(); }
  test::ChildProcess& process() { return *this; }
};

class VideohubServerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  test::TempDir dir_;
};

TEST_F(VideohubServerEndToEndTest, TheProgramsOwnVideohubDriverDrivesASerialRouterThroughTheServer) {
  // The Sony simulator on a pseudo-terminal, named to the program as an extra port.
  test::TempDir simDir;
  const fs::path link = dir_.path() / "hub-sony";
  test::ChildProcess sim(kBin + "/router-sim", {"serial", "sony", "--link", link.string()}, simDir.path());
  ASSERT_TRUE(sim.waitForOut("ready")) << sim.err();

  const int hubPort = test::freeLoopbackPort();
  const int httpPort = test::freeLoopbackPort();
  test::TempDir emptySysfs;
  Daemon daemon(dir_.path(),
                {{"Connection Method", 0},
                 {"Matrix Type Name", "Sony 12x2"},
                 {"Serial Port Name", "hub-sony"},
                 {"HTTPPortNumber", httpPort},
                 {"Output Labels", {"Program", "Preview"}},
                 {"Output Accesses", {true, false}},  // output 1 (0-based) locked by the operator
                 {"Videohub Server Port", hubPort}},
                test::serialPortEnvironment(link, emptySysfs.path()));
  ASSERT_TRUE(daemon.process().waitForErr("Videohub server listening on 127.0.0.1 port " + std::to_string(hubPort), 20s))
      << daemon.process().err();
  ASSERT_TRUE(daemon.process().waitForErr("Router status: Connected", 20s)) << daemon.process().err();

  // The program's own Videohub driver, as a Videohub client of the program.
  NotificationCenter center;
  test::LoopThread loop;
  auto driver = std::make_shared<VideohubMatrixZiridoer>(loop.loop(), center);
  loop.call([&] { EXPECT_TRUE(driver->openPortWithIPAddress("127.0.0.1:" + std::to_string(hubPort))); });
  ASSERT_TRUE(test::eventually([&] {
    bool seen = false;
    loop.call([&] {
      seen = driver->isConnected() && driver->numberOfInputs() == 12 && driver->numberOfOutputs() == 2 &&
             driver->outputLabelAtIndex(1) == "Preview";
    });
    return seen;
  }));
  loop.call([&] {
    EXPECT_EQ(driver->outputLabelAtIndex(0), "Program");
    EXPECT_EQ(driver->inputLabelAtIndex(11), "Input 12");
    EXPECT_EQ(driver->outputState(0), 0);  // the Sony router has no status query: input 0 as reported
    EXPECT_EQ(driver->outputState(1), 0);
  });

  // A switch from the driver reaches the serial router as the Sony command.
  loop.call([&] { EXPECT_TRUE(driver->ziridoOutput(0, 4)); });
  ASSERT_TRUE(sim.waitForOut("rx 03 01 81 05")) << sim.out();
  EXPECT_TRUE(daemon.process().waitForErr("Received Videohub request from 127.0.0.1:"));

  // The locked output refuses a client's switch; nothing reaches the router for it.
  HubClient raw(static_cast<std::uint16_t>(hubPort));
  ASSERT_TRUE(raw.take("VIDEO OUTPUT LOCKS:\n0 U\n1 L\n\nEND PRELUDE:\n\n"));
  ASSERT_TRUE(raw.send("VIDEO OUTPUT ROUTING:\n1 3\n\n"));
  const auto refused = raw.take("\n\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "NAK\n\n");
  EXPECT_TRUE(daemon.process().waitForErr("refused: output 1 is locked"));

  // A label from a client becomes the operator's: pushed to every client and shown over REST.
  ASSERT_TRUE(raw.send("INPUT LABELS:\n2 Camera 3\n\n"));
  const auto acked = raw.take("\n\n");
  ASSERT_TRUE(acked);
  EXPECT_EQ(*acked, "ACK\n\n");
  const auto pushed = raw.take("INPUT LABELS:\n2 Camera 3\n\n");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, "INPUT LABELS:\n2 Camera 3\n\n") << "only the changed line is pushed";
  ASSERT_TRUE(test::eventually([&] {
    bool seen = false;
    loop.call([&] { seen = driver->inputLabelAtIndex(2) == "Camera 3"; });
    return seen;
  }));
  const std::string label = test::httpExchange(httpPort, "GET /inputs/2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(label.find("Camera 3"), std::string::npos) << label;

  // A switch over REST goes to the same router beside the Videohub clients.
  EXPECT_NE(restSwitch(httpPort, 1, 7).find("\"success\": true"), std::string::npos);
  ASSERT_TRUE(sim.waitForOut("rx 03 01 80 08")) << sim.out();
  EXPECT_EQ(occurrences(sim.out(), "rx 03 01 80"), 1u) << "the locked switch never reached the router";

  loop.call([&] { driver.reset(); });
}

TEST_F(VideohubServerEndToEndTest, AChainOfTwoProgramsSwitchesTheVideohubSimulator) {
  test::SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "8", "--outputs", "4", "--input-labels",
                        "Cam A,Cam B"});
  ASSERT_NE(sim.port(), 0);

  // A serves the simulator's router; B reaches A as a Videohub at a static address.
  const int hubA = test::freeLoopbackPort();
  const int httpA = test::freeLoopbackPort();
  test::TempDir dirA;
  Daemon a(dirA.path(), {{"Connection Method", 4},
                         {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(sim.port())},
                         {"HTTPPortNumber", httpA},
                         {"Videohub Server Port", hubA}});
  ASSERT_TRUE(a.process().waitForErr("Router status: Connected", 20s)) << a.process().err();

  const int httpB = test::freeLoopbackPort();
  test::TempDir dirB;
  Daemon b(dirB.path(), {{"Connection Method", 4},
                         {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(hubA)},
                         {"HTTPPortNumber", httpB}});
  ASSERT_TRUE(b.process().waitForErr("Router status: Connected", 20s)) << b.process().err();
  const std::string inputs = test::httpExchange(httpB, "GET /inputs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(inputs.find("Cam B"), std::string::npos) << "B sees the simulator's labels through A: " << inputs;

  HubClient watcher(static_cast<std::uint16_t>(hubA));
  ASSERT_TRUE(watcher.take("VIDEO OUTPUT LOCKS:\n"));
  ASSERT_TRUE(watcher.take("\n\nEND PRELUDE:\n\n"));

  // A switch made at B goes through A to the simulator, whose report comes back to everyone.
  EXPECT_NE(restSwitch(httpB, 2, 5).find("\"success\": true"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] {
    const auto lines = sim.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("VIDEO OUTPUT ROUTING:\\n2 5\\n") != std::string::npos; });
  }));
  const auto pushed = watcher.take("VIDEO OUTPUT ROUTING:\n2 5\n\n");
  ASSERT_TRUE(pushed) << watcher.pending();
  ASSERT_TRUE(test::eventually([&] {
    return test::httpExchange(httpB, "GET /outputs/2 HTTP/1.1\r\nHost: localhost\r\n\r\n").find("\"input\": 6") !=
           std::string::npos;
  }));

  // A switch made over REST at A is pushed to A's Videohub clients.
  EXPECT_NE(restSwitch(httpA, 0, 7).find("\"success\": true"), std::string::npos);
  const auto second = watcher.take("VIDEO OUTPUT ROUTING:\n0 7\n\n");
  ASSERT_TRUE(second) << watcher.pending();
  EXPECT_EQ(*second, "VIDEO OUTPUT ROUTING:\n0 7\n\n") << "only the changed output is pushed";
}

// One client flooding a slow serial router: what it may have waiting is bounded, the rest is
// refused, and the switches it was promised are still made after it has gone. The counts hold
// while no switch ends before the whole flood is read: the router takes 400 ms a switch (the
// driver waits 1 s), so that a loaded machine reads the flood well within it.
TEST_F(VideohubServerEndToEndTest, AFloodAtASlowRouterIsRefusedPastItsBoundAndTakenSwitchesStillHappen) {
  test::TempDir simDir;
  const fs::path link = dir_.path() / "slow-sony";
  test::ChildProcess sim(kBin + "/router-sim", {"serial", "sony", "--link", link.string(), "--delay-ms", "400"},
                         simDir.path());
  ASSERT_TRUE(sim.waitForOut("ready")) << sim.err();
  const int hubPort = test::freeLoopbackPort();
  test::TempDir emptySysfs;
  Daemon daemon(dir_.path(),
                {{"Connection Method", 0},
                 {"Matrix Type Name", "Sony 12x2"},
                 {"Serial Port Name", "slow-sony"},
                 {"HTTPPortNumber", test::freeLoopbackPort()},
                 {"Videohub Server Port", hubPort}},
                test::serialPortEnvironment(link, emptySysfs.path()));
  ASSERT_TRUE(daemon.process().waitForErr("Router status: Connected", 20s)) << daemon.process().err();

  std::string blocks;
  for (int i = 0; i < 60; ++i) blocks += "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(i % 12) + "\n\n";
  {
    HubClient flooder(static_cast<std::uint16_t>(hubPort));
    ASSERT_TRUE(flooder.take("VIDEO OUTPUT LOCKS:\n"));
    ASSERT_TRUE(flooder.send(blocks));
    ASSERT_TRUE(flooder.waitClosed()) << "a client that goes on flooding is cut";
    const std::string said = flooder.pending();
    EXPECT_EQ(occurrences(said, "ACK\n\n"), 16u) << said << daemon.process().err();
    EXPECT_EQ(occurrences(said, "NAK\n\n"), 33u) << said;
  }
  ASSERT_TRUE(daemon.process().waitForErr("Videohub server: closing 127.0.0.1:")) << daemon.process().err();
  EXPECT_EQ(occurrences(daemon.process().err(), "switches from 127.0.0.1:"), 1u) << "one line for the burst";
  // The sixteen taken switches reach the router after their client has gone, and no more.
  const std::string made = "Received Videohub request from 127.0.0.1:";
  ASSERT_TRUE(test::eventually([&] { return occurrences(daemon.process().err(), made) >= 16; }))
      << daemon.process().err();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(occurrences(daemon.process().err(), made), 16u);
}

// The Videohub protocol has no credentials: with an API token set, its clients may look but
// not change, unless the settings allow it on purpose.
TEST_F(VideohubServerEndToEndTest, WithAnApiTokenClientsChangeNothingUnlessAllowed) {
  struct Case {
    const char* name;
    bool allowed;
  };
  for (const Case& c : {Case{"token set", false}, Case{"token set, changes allowed", true}}) {
    SCOPED_TRACE(c.name);
    test::SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "8", "--outputs", "4"});
    ASSERT_NE(sim.port(), 0);
    const int hubPort = test::freeLoopbackPort();
    test::TempDir dir;
    json settings = {{"Connection Method", 4},
                     {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(sim.port())},
                     {"HTTPPortNumber", test::freeLoopbackPort()},
                     {"HTTP API Token", "s3cret-token"},
                     {"Videohub Server Port", hubPort}};
    if (c.allowed) settings["Videohub Server Allows Changes"] = true;
    Daemon daemon(dir.path(), settings);
    ASSERT_TRUE(daemon.process().waitForErr("Router status: Connected", 20s)) << daemon.process().err();

    HubClient client(static_cast<std::uint16_t>(hubPort));
    ASSERT_TRUE(client.take("VIDEO OUTPUT LOCKS:\n"));
    ASSERT_TRUE(client.take("\n\nEND PRELUDE:\n\n"));
    // What a change brings is pushed to every client, this one too, around the answers.
    const std::string answer = c.allowed ? "ACK\n\n" : "NAK\n\n";
    const std::string other = c.allowed ? "NAK\n\n" : "ACK\n\n";
    for (const std::string block : {"VIDEO OUTPUT ROUTING:\n1 6\n\n", "INPUT LABELS:\n0 Renamed\n\n",
                                    "OUTPUT LABELS:\n2 Renamed\n\n", "VIDEO OUTPUT ROUTING:\n3 2\n\n"}) {
      ASSERT_TRUE(client.send(block));
      const auto reply = client.take(answer);
      ASSERT_TRUE(reply) << block << client.pending();
      EXPECT_EQ(reply->find(other), std::string::npos) << block << *reply;
    }
    // Looking stays open either way.
    ASSERT_TRUE(client.send("PING:\n\n"));
    EXPECT_TRUE(client.take("ACK\n\n"));

    const auto routed = [&](const std::string& line) {
      const auto lines = sim.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
    };
    const std::string refusal = "Videohub server: refusing changes from 127.0.0.1:";
    if (c.allowed) {
      EXPECT_TRUE(test::eventually([&] { return routed("VIDEO OUTPUT ROUTING:\\n1 6\\n"); }));
      EXPECT_TRUE(test::eventually([&] { return routed("VIDEO OUTPUT ROUTING:\\n3 2\\n"); }));
      EXPECT_EQ(occurrences(daemon.process().err(), refusal), 0u);
    } else {
      ASSERT_TRUE(daemon.process().waitForErr(refusal)) << daemon.process().err();
      EXPECT_EQ(occurrences(daemon.process().err(), refusal), 1u) << "one line per client";
      EXPECT_FALSE(routed("VIDEO OUTPUT ROUTING:\\n1 6\\n"));
      std::ifstream file(dir.path() / "settings.json");
      const json stored = json::parse(file, nullptr, false);
      EXPECT_FALSE(stored.contains("Input Labels")) << stored.dump();
      EXPECT_FALSE(stored.contains("Output Labels")) << stored.dump();
    }
  }
}

}  // namespace
}  // namespace zirido
