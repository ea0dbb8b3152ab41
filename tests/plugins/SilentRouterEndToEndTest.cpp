// A serial router that has gone silent, behind the headless program: a switch through the
// REST API that the plug-in reports as failed is answered as a failure, never as a success,
// and the output keeps showing what the router last had.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core/MatrixZiridoerOutput.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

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

TEST(SilentRouterEndToEnd, ARestSwitchThatTheRouterNeverAnswersIsAnsweredAsAFailure) {
  serialtest::TempDir dir;
  const fs::path link = dir / "sony-silent";
  serialtest::TempDir emptyTree;
  serialtest::RouterSim sim({"serial", "sony", "--link", link.string(), "--silent"});
  ASSERT_TRUE(sim.waitUntilReady());
  const int httpPort = test::freeLoopbackPort();
  std::ofstream(dir / "settings.json") << json{{"Connection Method", 0},
                                               {"Matrix Type Name", "Sony 12x2"},
                                               {"Serial Port Name", "sony-silent"},
                                               {"HTTPPortNumber", httpPort}}
                                              .dump();
  test::TempDir outputDir;
  test::ChildProcess daemon(
      std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod", {"--settings", (dir / "settings.json").string()},
      outputDir.path(),
      {"ZIRIDO_EXTRA_SERIAL_PORTS=" + link.string(), "ZIRIDO_SERIAL_SYSFS_DIR=" + emptyTree.path().string()});
  // The protocol has no status query: the port opens and the router counts as there.
  ASSERT_TRUE(daemon.waitForErr("Router status: Connected", 20s)) << daemon.err();

  EXPECT_EQ(rest(httpPort, "PUT", "/outputs/0", R"({"input": 4})"),
            (json{{"success", false}, {"error", kSwitchFailedError}}));
  EXPECT_EQ(sim.nextLineStartingWith("rx "), "rx 03 01 81 05");  // it reached the router, unanswered
  EXPECT_TRUE(daemon.waitForErr("Control Command Failed!")) << daemon.err();
  EXPECT_EQ(rest(httpPort, "GET", "/outputs/0").value("input", 0), 1);  // not the input asked for
  // The plug-in now reports the router as gone: the next switch is refused before it is sent.
  EXPECT_TRUE(daemon.waitForErr("Router status: Disconnected")) << daemon.err();
  EXPECT_EQ(rest(httpPort, "PUT", "/outputs/1", R"({"input": 2})"),
            (json{{"success", false}, {"error", kRouterNotConnectedError}}));
  EXPECT_EQ(rest(httpPort, "GET", "/info").value("connected", true), false);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace zirido
