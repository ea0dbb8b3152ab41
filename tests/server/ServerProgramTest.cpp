// The web server inside the headless program, end to end: a silent serial router behind it,
// the settings that guard switching, its open-file limit, running out of descriptors, and its
// end while requests stream in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "TestClient.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/support/HeadlessDaemon.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpReply;
using testing::TestConnection;

std::string putRequest(int output, int input, const std::string& extraHeaders = "") {
  const std::string body = "{\"input\": " + std::to_string(input) + "}";
  return "PUT /outputs/" + std::to_string(output) + " HTTP/1.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpReply send(int port, const std::string& request) {
  return testing::exchange(static_cast<std::uint16_t>(port), request);
}

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<serialtest::RouterSim>(std::vector<std::string>{"serial", "sony", "--link", link_.string()});
    ASSERT_TRUE(sim_->waitUntilReady());
  }

  // The headless program with a Sony router on the simulator's port and `extra` settings.
  std::unique_ptr<test::HeadlessDaemon> startDaemon(const json& extra = json::object()) {
    json settings{{"Connection Method", 0},
                  {"Matrix Type Name", "Sony 12x2"},
                  {"Serial Port Name", link_.filename().string()},
                  {"HTTPPortNumber", httpPort_}};
    settings.update(extra);
    return std::make_unique<test::HeadlessDaemon>(settings_, settings, output_.path(),
                                                  test::serialPortEnvironment(link_, emptyTree_.path()));
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sony-web";
  fs::path settings_ = dir_ / "settings.json";
  serialtest::TempDir emptyTree_;
  test::TempDir output_;
  int httpPort_ = test::freeLoopbackPort();
  std::unique_ptr<serialtest::RouterSim> sim_;
};

TEST_F(ServerProgramTest, InfoIsAnsweredWhileSwitchesWaitOnASilentRouter) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  ASSERT_TRUE(sim_->control("silent"));

  std::atomic<int> answered{0};
  std::vector<std::thread> switches;
  for (int i = 0; i < 8; ++i)
    switches.emplace_back([&, i] {
      send(httpPort_, putRequest(i % 2, i));
      ++answered;
    });
  // The first switch has reached the router, which says nothing: the driver waits for it.
  ASSERT_TRUE(sim_->nextLineStartingWith("rx ").has_value());
  const auto info = send(httpPort_, "GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const int answeredBeforeInfo = answered;
  // The router speaks again: the switches still queued go through without a time-out each.
  ASSERT_TRUE(sim_->control("answer"));
  for (auto& thread : switches) thread.join();

  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"numberOfOutputs\": 2"), std::string::npos) << info.body;
  // The one switch under way waits a whole second for the router: a generous bound for one GET.
  EXPECT_EQ(answeredBeforeInfo, 0) << "GET /info waited for a switch";
  EXPECT_TRUE(daemon->waitForErr("Control Command Failed!")) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(ServerProgramTest, SettingsGuardSwitchingAndLeaveReadsOpen) {
  auto daemon = startDaemon(json{{"HTTP API Token", "tok-123"},
                                 {"HTTP Allowed Origins", json::array({"http://panel.example/"})},
                                 {"HTTP Bind Address", "127.0.0.1"}});
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();

  EXPECT_EQ(send(httpPort_, putRequest(0, 4)).status, 401);
  EXPECT_EQ(send(httpPort_, "GET /outputs HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(send(httpPort_, putRequest(0, 4, "Authorization: Bearer tok-123\r\nOrigin: http://evil.example\r\n")).status,
            403);
  const auto allowed =
      send(httpPort_, putRequest(0, 4, "Authorization: Bearer tok-123\r\nOrigin: http://panel.example\r\n"));
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://panel.example");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 81 05");
  EXPECT_FALSE(TestConnection(static_cast<std::uint16_t>(httpPort_), true).connected())
      << "bound to 127.0.0.1, yet reached over IPv6";
  // The shipped icon, an ICO file.
  const auto icon = send(httpPort_, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(ServerProgramTest, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to see a raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto daemon = startDaemon();  // inherits the lowered soft limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(daemon->waitForErr("TESSARAY ZIRIDO STARTED", 20s)) << daemon->err();

  std::ifstream limits("/proc/" + std::to_string(daemon->pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// Out of descriptors, the program says so once, closes its idlest connection to make room
// and serves the one waiting. The limit is lowered in the program alone: in a test process
// the clients, the harness's inherited descriptors and the server would share it.
TEST_F(ServerProgramTest, OutOfDescriptorsSaysSoOnceAndClosesTheIdlest) {
#if defined(ZIRIDO_SANITIZE_ADDRESS)
  // UBSan's vptr check proves a vtable readable by writing it to a pipe; with no descriptor
  // free the pipe fails and every virtual call is reported as one on an invalid object.
  GTEST_SKIP() << "not under ASan/UBSan";
#endif
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  int highest = 0;
  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
    ++open;
  }
  const int limit = highest + 1 + 4;
  const rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  // More idle clients than the program has descriptors left.
  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int i = 0; i < limit - open + 8; ++i) {
    clients.push_back(std::make_unique<TestConnection>(static_cast<std::uint16_t>(httpPort_)));
    ASSERT_TRUE(clients.back()->send("GET /info HTTP/1.1\r\n")) << i;
  }
  ASSERT_TRUE(daemon->waitForErr("Cannot accept HTTP connections: ", 20s)) << daemon->err();
  // The newest is accepted once room is made, and answered.
  ASSERT_TRUE(clients.back()->send("\r\n"));
  EXPECT_EQ(testing::parseReply(clients.back()->readToEnd(nullptr, 20s)).status, 200);
  // The others were either closed unanswered (the idlest, to make room) or are answered now.
  int shed = 0;
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) {
    clients[i]->send("\r\n");
    bool closed = false;
    const std::string reply = clients[i]->readToEnd(&closed, 20s);
    EXPECT_TRUE(closed) << i;
    if (reply.empty())
      ++shed;
    else
      EXPECT_EQ(testing::parseReply(reply).status, 200) << i << ": " << reply;
  }
  EXPECT_GE(shed, 1);
  clients.clear();

  std::size_t lines = 0;
  const std::string err = daemon->err();
  for (auto at = err.find("Cannot accept HTTP connections: "); at != std::string::npos;
       at = err.find("Cannot accept HTTP connections: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(send(httpPort_, "GET /info HTTP/1.1\r\n\r\n").status, 200);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// The console line of a REST switch names the output of the path; a body's "output" says nothing.
TEST_F(ServerProgramTest, SwitchLineNamesThePathsOutput) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  const std::string body = R"({"input": 4, "output": 0})";
  const auto reply =
      send(httpPort_, "PUT /outputs/1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_TRUE(daemon->waitForErr("Received REST request to switch output 1 to input 4")) << daemon->err();
  EXPECT_EQ(daemon->err().find("switch output 0 to input 4"), std::string::npos) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// Heads past their bounds, other versions and expectations get the answers clients understand.
TEST_F(ServerProgramTest, HeadsVersionsAndExpectationsAreAnswered) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  EXPECT_EQ(send(httpPort_, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n").status, 431);
  std::string manyFields = "GET /info HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(send(httpPort_, manyFields + "\r\n").status, 431);
  EXPECT_EQ(send(httpPort_, "GET /info HTTP/2.0\r\n\r\n").status, 505);

  // The switch's body goes only once the server has said to go on.
  TestConnection client(static_cast<std::uint16_t>(httpPort_));
  const std::string body = R"({"input": 6})";
  ASSERT_TRUE(client.send("PUT /outputs/0 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send(body));
  const auto switched = testing::parseReply(client.readToEnd());
  EXPECT_EQ(switched.status, 200);
  EXPECT_NE(switched.body.find("\"success\": true"), std::string::npos) << switched.body;
  EXPECT_TRUE(daemon->waitForErr("Received REST request to switch output 0 to input 6")) << daemon->err();
  EXPECT_EQ(send(httpPort_, putRequest(0, 1, "Expect: something-else\r\n")).status, 417);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// At the cap of 512 connections each newcomer closes the idlest, with one line for the burst.
TEST_F(ServerProgramTest, ShedsIdleConnectionsAtTheCapWithOneLine) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int i = 0; i < 512 + 8; ++i) {
    clients.push_back(std::make_unique<TestConnection>(static_cast<std::uint16_t>(httpPort_)));
    ASSERT_TRUE(clients.back()->send("GET /info HTTP/1.1\r\n")) << i;
  }
  ASSERT_TRUE(daemon->waitForErr("Too many HTTP connections (512 open): closing the idlest to make room", 20s))
      << daemon->err();
  ASSERT_TRUE(clients.back()->send("\r\n"));
  EXPECT_EQ(testing::parseReply(clients.back()->readToEnd()).status, 200);
  bool closed = false;
  EXPECT_EQ(clients.front()->readToEnd(&closed, 20s), "");
  EXPECT_TRUE(closed);
  clients.clear();
  EXPECT_EQ(send(httpPort_, "GET /info HTTP/1.1\r\n\r\n").status, 200);
  const std::string err = daemon->err();
  std::size_t lines = 0;
  for (auto at = err.find("Too many HTTP connections"); at != std::string::npos;
       at = err.find("Too many HTTP connections", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// The peak resident memory of a process, in KiB.
long peakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Presets are bounded in number, size, name and nesting, and a body past a bound is refused
// without being built: the program's peak memory grows by little more than the body's bytes.
TEST_F(ServerProgramTest, PresetsAreBounded) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  auto save = [&](const std::string& name, const std::string& body) {
    return send(httpPort_, "PUT /presets/" + name + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body);
  };
  const long before = peakResidentKiB(daemon->pid());
  ASSERT_GT(before, 0);
  std::string huge = "{\"outputs\": [";
  huge.reserve(50u << 20);
  while (huge.size() < (50u << 20)) huge += "0,";
  huge += "0]}";
  EXPECT_EQ(save("huge", huge).status, 413);
  // Small enough that both bodies fit in the server's body budget even if the first one's
  // share is handed back a moment after its answer.
  std::string deep = "{\"a\": " + std::string(10u << 20, '[');
  EXPECT_EQ(save("deep", deep).status, 413);
  EXPECT_EQ(save("nested", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}").status, 400);
#if !defined(ZIRIDO_SANITIZE_ADDRESS) && !defined(ZIRIDO_SANITIZE_THREAD)
  // The sanitizers keep freed memory aside and pad every block: the figure means something
  // only without them.
  const long after = peakResidentKiB(daemon->pid());
  EXPECT_LT(after - before, 120 * 1024) << "peak resident memory grew from " << before << " to " << after << " KiB";
#endif

  const auto tooMany = save("three", R"({"outputs": [0, 1, 0]})");
  EXPECT_EQ(tooMany.status, 413);
  EXPECT_NE(tooMany.body.find("A preset holds at most 2 outputs"), std::string::npos) << tooMany.body;
  EXPECT_EQ(save(std::string(129, 'n'), "{}").status, 400);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(save("p" + std::to_string(i), "{}").status, 200) << i;
  const auto full = save("one-more", "{}");
  EXPECT_EQ(full.status, 413);
  EXPECT_NE(full.body.find("There are 500 presets already"), std::string::npos) << full.body;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// With the sanitizers, a request that outlives what it uses ends the program with an error.
TEST_F(ServerProgramTest, EndsCleanlyWhileRequestsStreamIn) {
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const auto reply = send(httpPort_, (t + i) % 2 ? putRequest(i % 2, i % 12) : "GET /outputs HTTP/1.1\r\n\r\n");
        if (reply.status == 200) ++served;
      }
    });
  for (int i = 0; i < 2000 && served < 40; ++i) std::this_thread::sleep_for(5ms);
  daemon->signal(SIGTERM);
  const int exitCode = daemon->wait();
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_GE(served, 40);
  EXPECT_EQ(exitCode, 0) << daemon->err();
  EXPECT_NE(daemon->err().find("TESSARAY ZIRIDO STOPPED"), std::string::npos) << daemon->err();
}

}  // namespace
}  // namespace zirido
