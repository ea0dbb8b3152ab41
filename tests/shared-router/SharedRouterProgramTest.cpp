// End to end over DNS-SD: `router-sim line` publishes itself as a router-sharing server on a
// real avahi-daemon (scripts/dnssd-test-env.sh, confined to loopback), and `tessaray-ziridod`
// with connection method 1 finds it by its service name, shows its routing in GET /outputs
// and switches it through the REST API.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"
#include "app/server/LineProtocolServer.hpp"

namespace zirido {
namespace {

using test::ChildProcess;
using test::SimProcess;

const std::string kEnvScript = std::string(ZIRIDO_SOURCE_DIR) + "/scripts/dnssd-test-env.sh";

// Brings the DNS-SD environment up for this test process, and lets it go again (it stays up
// while other users, such as a CTest fixture, still need it).
class DnssdEnvironment {
 public:
  explicit DnssdEnvironment(const std::filesystem::path& dir) : dir_(dir) {
    // The script can take a daemon still on its way to exec for one that died; a second
    // start finds it running.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      ChildProcess start("/bin/bash", {kEnvScript, "start"}, dir_, {owner()});
      started_ = start.wait(std::chrono::seconds(60)) == 0;
      error_ += start.err();
    }
  }
  ~DnssdEnvironment() {
    ChildProcess stop("/bin/bash", {kEnvScript, "stop"}, dir_, {owner()});
    stop.wait(std::chrono::seconds(60));
  }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  static std::string owner() { return "ZIRIDO_DNSSD_OWNER=" + std::to_string(::getpid()); }
  std::filesystem::path dir_;
  bool started_ = false;
  std::string error_;
};

nlohmann::json restGet(int port, const std::string& path) {
  const std::string answer =
      test::httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
}

nlohmann::json restPut(int port, const std::string& path, const std::string& json) {
  const std::string answer = test::httpExchange(
      port, "PUT " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
}

// The 1-based inputs of GET /outputs; empty while the answer is not a list.
std::vector<int> routing(int port) {
  const auto outputs = restGet(port, "/outputs");
  std::vector<int> inputs;
  if (!outputs.is_array()) return inputs;
  for (const auto& output : outputs) inputs.push_back(output.value("input", -1));
  return inputs;
}

// `tessaray-ziridod` with these settings (and its own HTTP port and service name).
std::unique_ptr<ChildProcess> startProgram(const std::filesystem::path& dir, const std::string& tag,
                                           nlohmann::json settings, int httpPort) {
  settings["HTTPPortNumber"] = httpPort;
  const auto file = dir / (tag + ".json");
  std::ofstream(file) << settings.dump();
  std::filesystem::create_directories(dir / tag);
  return std::make_unique<ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                                        std::vector<std::string>{"--settings", file.string(), "--dbus", "none"},
                                        dir / tag);
}

TEST(SharedRouterProgram, FindsThePublishedServerShowsItsRoutingAndSwitchesIt) {
  test::TempDir dir;
  DnssdEnvironment dnssd(dir.path());
  ASSERT_TRUE(dnssd.started()) << dnssd.error();

  const std::string name = "Zirido Line Test " + std::to_string(::getpid());
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "6", "--publish", name});
  ASSERT_NE(sim.port(), 0);
  ASSERT_TRUE(sim.waitForLine("published as " + name)) << "the simulator could not publish itself";

  const int httpPort = test::freeLoopbackPort();
  const auto settings = dir.path() / "settings.json";
  std::ofstream(settings) << nlohmann::json{{"Connection Method", 1},
                                            {"TCP Server Name", name},
                                            {"HTTPPortNumber", httpPort},
                                            {"NetServiceName", "zirido-line-test-" + std::to_string(::getpid())}}
                                 .dump();
  ChildProcess program(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                       {"--settings", settings.string(), "--dbus", "none"}, dir.path());

  // The simulator starts with output o on input o (1-based in REST).
  const std::vector<int> start = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(test::eventually([&] { return routing(httpPort) == start; })) << program.err();
  EXPECT_TRUE(program.err().find("A new client has registered: TCPMatrixZiridoer for '" + name + "'") !=
              std::string::npos);
  const auto info = restGet(httpPort, "/info");
  EXPECT_EQ(info.value("numberOfInputs", -1), 12) << info.dump();

  // REST bodies count inputs from 0: input 9 is "SET 2 9" on the wire.
  const auto answer = restPut(httpPort, "/outputs/2", R"({"input": 9})");
  EXPECT_EQ(answer.value("success", false), true) << answer.dump();
  ASSERT_TRUE(sim.waitForLine("client 1 command: SET 2 9"));
  ASSERT_TRUE(sim.waitForLine("routing 2 9"));
  EXPECT_EQ(routing(httpPort), (std::vector<int>{1, 2, 10, 4, 5, 6}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.err();
  ASSERT_TRUE(sim.waitForLine("client 1 disconnected"));
}

// A switch the server refuses (FAILED, INCORRECT ARGUMENT) or never answers is answered as a
// failed switch, and the output keeps the router's input; a switch it takes still succeeds.
TEST(SharedRouterProgram, ASwitchTheServerDoesNotConfirmIsAFailure) {
  test::TempDir dir;
  DnssdEnvironment dnssd(dir.path());
  ASSERT_TRUE(dnssd.started()) << dnssd.error();
  for (const std::string failReply : {"FAILED", "INCORRECT", "none"}) {
    SCOPED_TRACE(failReply);
    const std::string name = "Zirido Refusing " + failReply + " " + std::to_string(::getpid());
    SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "6", "--fail-outputs", "2",
                    "--fail-reply", failReply, "--publish", name});
    ASSERT_NE(sim.port(), 0);
    ASSERT_TRUE(sim.waitForLine("published as " + name)) << "the simulator could not publish itself";
    const int httpPort = test::freeLoopbackPort();
    auto program = startProgram(dir.path(), "refusing-" + failReply,
                                {{"Connection Method", 1},
                                 {"TCP Server Name", name},
                                 {"NetServiceName", "zirido-refusing-" + failReply + std::to_string(::getpid())}},
                                httpPort);
    const std::vector<int> start = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(test::eventually([&] { return routing(httpPort) == start; })) << program->err();

    const std::string body = R"({"input": 9})";
    const std::string answer = test::httpExchange(
        httpPort, "PUT /outputs/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    EXPECT_EQ(nlohmann::json::parse(answer.substr(split + 4), nullptr, false),
              (nlohmann::json{{"success", false}, {"error", "The router did not take the switch"}}))
        << answer;
    // The daemon may have connected more than once: any client's transcript counts.
    const auto sent = [&](const std::string& command) {
      for (const auto& line : sim.lines()) {
        if (line.find(" command: " + command) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(test::eventually([&] { return sent("SET 2 9"); }));
    EXPECT_EQ(restGet(httpPort, "/outputs/2").value("input", -1), 3);
    EXPECT_EQ(routing(httpPort), start);

    // Another output is taken by the server, and its switch succeeds.
    const auto taken = restPut(httpPort, "/outputs/3", R"({"input": 7})");
    EXPECT_EQ(taken, (nlohmann::json{{"success", true}})) << taken.dump();
    ASSERT_TRUE(sim.waitForLine("routing 3 7"));
    EXPECT_EQ(restGet(httpPort, "/outputs/3").value("input", -1), 8);
    EXPECT_EQ(sim.countLines("routing "), 1u);

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->err();
  }
}

// One instance shares its router with another: A drives `router-sim videohub`, B uses A's
// web server as its router-sharing server, found by A's service name.
TEST(SharedRouterProgram, AnInstanceSharesItsRouterWithAnother) {
  test::TempDir dir;
  DnssdEnvironment dnssd(dir.path());
  ASSERT_TRUE(dnssd.started()) << dnssd.error();
  SimProcess videohub({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8"});
  ASSERT_NE(videohub.port(), 0);

  const std::string nameA = "Zirido Sharing A " + std::to_string(::getpid());
  const int portA = test::freeLoopbackPort();
  auto a = startProgram(dir.path(), "a",
                        {{"Connection Method", 4},
                         {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(videohub.port())},
                         {"NetServiceName", nameA}},
                        portA);
  const std::vector<int> start = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(test::eventually([&] { return routing(portA) == start; })) << a->err();

  // A speaks the line protocol on its HTTP port, and HTTP as before.
  {
    test::RawClient client(static_cast<std::uint16_t>(portA));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("MATRIXSIZE\n\r"));
    ASSERT_TRUE(client.readUntil("12x8\r\n"));
    // Several commands on one connection, each with its reply; nothing outside the router.
    ASSERT_TRUE(client.send("GET 7\n\rGET 8\n\rSET 99999999999 1\n\rSET 1 12\n\rSET -1 1\n\rHELLO\n\r"));
    ASSERT_TRUE(client.readUntil("8 7\r\n" + std::string("INCORRECT ARGUMENT\r\n") + "INCORRECT ARGUMENT\r\n" +
                                 "INCORRECT ARGUMENT\r\n" + "INCORRECT ARGUMENT\r\n" + "INCORRECT ARGUMENT\r\n"));
    // A line that never ends closes the connection.
    ASSERT_TRUE(client.send(std::string(4000, 'A')));
    EXPECT_FALSE(client.readUntil("never"));
  }
  EXPECT_EQ(videohub.countLines("client 1 block") + videohub.countLines("client 2 block"), 0u);
  EXPECT_EQ(restGet(portA, "/info").value("numberOfOutputs", -1), 8);

  const int portB = test::freeLoopbackPort();
  const nlohmann::json settingsB = {{"Connection Method", 1},
                                    {"TCP Server Name", nameA},
                                    {"NetServiceName", "Zirido Sharing B " + std::to_string(::getpid())}};
  auto b = startProgram(dir.path(), "b", settingsB, portB);
  ASSERT_TRUE(test::eventually([&] { return routing(portB) == start; })) << b->err();

  // A switch sent to B reaches the Videohub through A.
  const auto answer = restPut(portB, "/outputs/2", R"({"input": 5})");
  EXPECT_EQ(answer.value("success", false), true) << answer.dump();
  // A's Videohub driver reconnects once when it refreshes, so it may be client 1 or 2.
  ASSERT_TRUE(test::eventually([&] {
    return videohub.countLines("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 5\\n\\n") +
               videohub.countLines("client 2 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 5\\n\\n") ==
           1;
  })) << a->err() << b->err();
  ASSERT_TRUE(test::eventually([&] { return routing(portA) == std::vector<int>{1, 2, 6, 4, 5, 6, 7, 8}; }));
  EXPECT_NE(a->err().find("Received line-protocol request to switch output 2 to input 5"), std::string::npos);

  // A change made at the Videohub shows in B once B refreshes (here: when it starts again).
  {
    test::RawClient panel(videohub.port());
    ASSERT_TRUE(panel.send("VIDEO OUTPUT ROUTING:\n6 0\n\n"));
    ASSERT_TRUE(panel.readUntil("ACK"));
  }
  const std::vector<int> changed = {1, 2, 6, 4, 5, 6, 1, 8};
  ASSERT_TRUE(test::eventually([&] { return routing(portA) == changed; }));
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(), 0);
  b = startProgram(dir.path(), "b", settingsB, portB);
  ASSERT_TRUE(test::eventually([&] { return routing(portB) == changed; })) << b->err();

  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(), 0) << b->err();
  a->signal(SIGTERM);
  EXPECT_EQ(a->wait(), 0) << a->err();
}

TEST(LineProtocolServing, OnlyLinesThatCannotBeHttpAreCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MATRIXSIZE\n", true},      {"MATRIXSIZE\r\n", true},  {"SET 3 7\n", true},
      {"GET 3\n", true},           {"GET\n", true},            {"SET x y\n", true},
      {"GET / HTTP/1.1\r\n", false}, {"GET /outputs\r\n", false}, {"GET * HTTP/1.0\r\n", false},
      {"GET http://host/ HTTP/1.1\r\n", false}, {"PUT /outputs/2 HTTP/1.1\r\n", false},
      {"SET 3 HTTP/1.1\r\n", false}, {"HELLO\n", false},       {"\r\n", false},
      {"get 3\n", false},
  };
  for (const auto& [line, command] : cases) EXPECT_EQ(isLineProtocolCommand(line), command) << line;
}

}  // namespace
}  // namespace zirido
