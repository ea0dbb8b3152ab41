// The headless program driving a simulated KUMO through its REST API: first at a fixed
// address, then found over DNS-SD (a real avahi-daemon, scripts/dnssd-test-env.sh) among other
// web servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/kumo/KumoTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KumoSim;

std::string get(int port, const std::string& path) {
  return test::httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

std::string put(int port, const std::string& path, const std::string& body) {
  return test::httpExchange(port, "PUT " + path +
                                      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                                      "application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The text from the first "{" of `json` with blanks removed, so that tests match fragments.
std::string compact(const std::string& json) {
  std::string out;
  for (const char c : json) {
    if (c != ' ' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

class KumoEndToEndTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::ChildProcess> startDaemon(const std::string& kumoName) {
    std::ofstream(dir_.path() / "settings.json")
        << R"({"Connection Method": 3, "Kumo Name": ")" << kumoName << R"(", "HTTPPortNumber": )" << httpPort_
        << R"(, "NetServiceName": "Zirido KUMO test )" << getpid() << R"("})";
    return std::make_unique<test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                                                std::vector<std::string>{"--settings",
                                                                         (dir_.path() / "settings.json").string()},
                                                dir_.path());
  }
  // Waits until GET `path` holds `fragment` (blanks removed).
  bool restShows(const std::string& path, const std::string& fragment) {
    return test::eventually([&] { return compact(get(httpPort_, path)).find(fragment) != std::string::npos; });
  }
  void switchAndSee(KumoSim& sim) {
    const auto answer = put(httpPort_, "/outputs/2", R"({"input": 5})");
    EXPECT_NE(compact(answer).find(R"("success":true)"), std::string::npos) << answer;
    EXPECT_TRUE(sim.waitFor("routed output 3 to input 6"));
    // The re-read after the switch shows the router's new routing.
    EXPECT_TRUE(restShows("/outputs", R"({"label":"Dest3","input":6,"locked":false})")) << get(httpPort_, "/outputs");
  }

  test::TempDir dir_;
  int httpPort_ = test::freeLoopbackPort();
};

TEST_F(KumoEndToEndTest, AKumoAtAFixedAddressIsShownAndSwitchedThroughREST) {
  KumoSim sim({"--inputs", "8", "--outputs", "4", "--name", "eParamID_XPT_Destination1_Line_2=PGM"});
  auto daemon = startDaemon(sim.address());
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/outputs", R"([{"label":"PGM","input":1,"locked":false},{"label":"Dest2","input":2,"locked":false})"))
      << get(httpPort_, "/outputs");
  EXPECT_TRUE(restShows("/inputs", R"({"label":"Source8"}])")) << get(httpPort_, "/inputs");
  switchAndSee(sim);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(KumoEndToEndTest, AKumoPublishedOverDnsSdIsFoundAndDrivenAndOtherWebServersAreIgnored) {
  const std::string serial = "1KU" + std::to_string(getpid());
  KumoSim web({"--serial", "WEB" + std::to_string(getpid()), "--publish", "My Web Server"});
  KumoSim sim({"--inputs", "8", "--outputs", "4", "--serial", serial, "--publish", "AJA KUMO 3232", "--name",
               "eParamID_XPT_Source1_Line_2=CAM 1"});
  ASSERT_TRUE(web.waitFor("published ")) << "DNS-SD test environment missing? run scripts/dnssd-test-env.sh start";
  ASSERT_TRUE(sim.waitFor("published AJA KUMO 3232"));

  auto daemon = startDaemon(serial);
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/outputs", R"([{"label":"Dest1","input":1,"locked":false},{"label":"Dest2","input":2,"locked":false})"))
      << get(httpPort_, "/outputs");
  EXPECT_TRUE(restShows("/inputs", R"([{"label":"CAM1"},{"label":"Source2"})")) << get(httpPort_, "/inputs");
  switchAndSee(sim);
  EXPECT_EQ(web.count("GET "), 0u) << "a web server not named AJA KUMO is never asked";
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

}  // namespace
}  // namespace zirido
