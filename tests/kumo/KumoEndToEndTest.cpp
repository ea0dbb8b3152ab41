// The headless program driving a simulated KUMO through its REST API: first at a fixed
// address, then found over DNS-SD (a real avahi-daemon, scripts/dnssd-test-env.sh) among other
// web servers; then a KUMO that answers a login page, one that falls silent and comes back,
// one switched at its own panel, and a switch asked for while a refresh is under way.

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

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class KumoEndToEndTest : public ::testing::Test {
 protected:
  // `program` is the headless one unless given; the desktop one takes the offscreen platform.
  std::unique_ptr<test::ChildProcess> startDaemon(const std::string& kumoName,
                                                  const std::string& program = "tessaray-ziridod") {
    std::ofstream(dir_.path() / "settings.json")
        << R"({"Connection Method": 3, "Kumo Name": ")" << kumoName << R"(", "HTTPPortNumber": )" << httpPort_
        << R"(, "NetServiceName": "Zirido KUMO test )" << getpid() << R"("})";
    std::vector<std::string> args{"--settings", (dir_.path() / "settings.json").string()};
    if (program == "tessaray-zirido") args.insert(args.end(), {"-platform", "offscreen", "--dbus", "none"});
    return std::make_unique<test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/" + program, args, dir_.path());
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
  // The desktop program too, where it is built: it starts its core differently.
  std::vector<std::string> programs{"tessaray-ziridod"};
  if (fs::exists(fs::path(ZIRIDO_BIN_DIR) / "tessaray-zirido")) programs.push_back("tessaray-zirido");
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    const std::string serial = "1KU" + std::to_string(getpid()) + program.substr(program.size() - 1);
    KumoSim web({"--serial", "WEB" + std::to_string(getpid()), "--publish", "My Web Server"});
    KumoSim sim({"--inputs", "8", "--outputs", "4", "--serial", serial, "--publish", "AJA KUMO 3232", "--name",
                 "eParamID_XPT_Source1_Line_2=CAM 1"});
    ASSERT_TRUE(web.waitFor("published ")) << "DNS-SD test environment missing? run scripts/dnssd-test-env.sh start";
    ASSERT_TRUE(sim.waitFor("published AJA KUMO 3232"));

    auto daemon = startDaemon(serial, program);
    // Asked over REST: the desktop program shows its status in the window, not on the console.
    ASSERT_TRUE(test::eventually([&] { return compact(get(httpPort_, "/info")).find(R"("connected":true)") != std::string::npos; },
                                 20s))
        << daemon->err();
    EXPECT_TRUE(restShows("/outputs", R"([{"label":"Dest1","input":1,"locked":false},{"label":"Dest2","input":2,"locked":false})"))
        << get(httpPort_, "/outputs");
    EXPECT_TRUE(restShows("/inputs", R"([{"label":"CAM1"},{"label":"Source2"})")) << get(httpPort_, "/inputs");
    switchAndSee(sim);
    EXPECT_EQ(web.count("GET "), 0u) << "a web server not named AJA KUMO is never asked";
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
}

TEST_F(KumoEndToEndTest, ALoginPageIsNeverTakenForDataAndTheKumoIsNotConnected) {
  KumoSim sim({"--inputs", "8", "--outputs", "4", "--login-page"});
  auto daemon = startDaemon(sim.address());
  const std::string line = "The KUMO at " + sim.address() + " answers HTTP 401 instead of its parameters";
  ASSERT_TRUE(daemon->waitForErr(line, 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":false)")) << get(httpPort_, "/info");
  // The core tries again with its back-off; each attempt meets the login page again.
  ASSERT_TRUE(test::eventually([&] { return sim.count("login page for ") >= 3; }, 30s)) << daemon->err();
  EXPECT_EQ(occurrences(daemon->err(), line), 1u) << "one line for the loss, not one per attempt";
  for (const char* path : {"/inputs", "/outputs", "/info"}) {
    const auto answer = get(httpPort_, path);
    EXPECT_EQ(answer.find("Login"), std::string::npos) << path << ": " << answer;
    EXPECT_EQ(answer.find("html"), std::string::npos) << path << ": " << answer;
  }
  EXPECT_EQ(compact(put(httpPort_, "/outputs/1", R"({"input": 2})")).find(R"("success":true)"), std::string::npos);
  EXPECT_EQ(sim.count("POST "), 0u);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(KumoEndToEndTest, AKumoThatFallsSilentIsDisconnectedAndReconnectsWhenItAnswersAgain) {
  KumoSim sim({"--inputs", "8", "--outputs", "4"});
  auto daemon = startDaemon(sim.address());
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  ASSERT_TRUE(restShows("/outputs", R"({"label":"Dest4","input":4,"locked":false}])")) << get(httpPort_, "/outputs");

  sim.signal(SIGUSR1);
  ASSERT_TRUE(sim.waitFor("silent"));
  // Nothing confirms this switch: it is not reported as made.
  const auto answer = put(httpPort_, "/outputs/2", R"({"input": 5})");
  EXPECT_EQ(compact(answer).find(R"("success":true)"), std::string::npos) << answer;
  const std::string line = "The KUMO at " + sim.address() + " does not answer";
  EXPECT_TRUE(daemon->waitForErr(line, 20s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":false)")) << get(httpPort_, "/info");
  EXPECT_EQ(sim.count("routed output 3"), 0u);

  sim.signal(SIGUSR2);
  ASSERT_TRUE(sim.waitFor("answering"));
  EXPECT_TRUE(daemon->waitForErr("The connection to the router is back", 30s)) << daemon->err();
  EXPECT_TRUE(restShows("/info", R"("connected":true)")) << get(httpPort_, "/info");
  EXPECT_EQ(occurrences(daemon->err(), line), 1u) << daemon->err();
  switchAndSee(sim);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(KumoEndToEndTest, ARoutingChangedAtThePanelIsReadNotAssumed) {
  KumoSim sim({"--inputs", "8", "--outputs", "4"});
  auto daemon = startDaemon(sim.address());
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  ASSERT_TRUE(restShows("/outputs", R"([{"label":"Dest1","input":1,"locked":false})")) << get(httpPort_, "/outputs");
  sim.signal(SIGHUP);
  ASSERT_TRUE(sim.waitFor("panel routed output 1 to input 2"));
  // The next read of the routing (here the one after a switch of another output) shows it.
  switchAndSee(sim);
  EXPECT_TRUE(restShows("/outputs", R"([{"label":"Dest1","input":2,"locked":false})")) << get(httpPort_, "/outputs");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(KumoEndToEndTest, ASwitchGoesAheadOfARefreshUnderWay) {
  // Every answer takes a quarter of a second: reading the eight outputs takes two.
  KumoSim sim({"--inputs", "2", "--outputs", "8", "--slow", "250"});
  auto daemon = startDaemon(sim.address());
  const auto status1 = test::readOf("eParamID_XPT_Destination1_Status");
  const auto status8 = test::readOf("eParamID_XPT_Destination8_Status");
  // The opening's reads end with the names.
  ASSERT_TRUE(sim.waitFor(test::readOf("eParamID_XPT_Destination8_Line_1"))) << daemon->err();
  // A first switch, whose re-read of every output is the refresh that the second one meets.
  EXPECT_NE(compact(put(httpPort_, "/outputs/0", R"({"input": 1})")).find(R"("success":true)"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return sim.count(status1) == 2; })) << daemon->err();
  const auto answer = put(httpPort_, "/outputs/2", R"({"input": 1})");
  EXPECT_NE(compact(answer).find(R"("success":true)"), std::string::npos) << answer;
  ASSERT_TRUE(test::eventually([&] { return sim.count(status8) == 2; }));
  const auto requests = sim.requests();
  const auto lastStatus8 = std::find(requests.rbegin(), requests.rend(), status8).base() - requests.begin() - 1;
  const auto post = std::find(requests.begin(), requests.end(),
                              "POST paramName=eParamID_XPT_Destination3_Status&newValue=2") - requests.begin();
  EXPECT_LT(post, lastStatus8) << "the switch waited for the whole refresh";
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

}  // namespace
}  // namespace zirido
