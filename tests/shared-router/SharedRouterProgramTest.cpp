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

}  // namespace
}  // namespace zirido
