// The server under load, abuse and slow routers, over real loopback TCP: switches that wait on
// the router, a server that goes while requests stream in, uploads that would take the memory,
// trickling and idle clients, too many connections, and who may switch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/support/ScriptedRouter.hpp"
#include "TestClient.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "app/server/KDXWebServer.hpp"

#if defined(ZIRIDO_SANITIZE_ADDRESS) || defined(ZIRIDO_SANITIZE_THREAD)
#define ZIRIDO_SANITIZED 1
#else
#define ZIRIDO_SANITIZED 0
#endif

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;
using testing::ScriptedRouter;
using testing::TestConnection;

// A router that does not answer: every switch waits inside the driver until let go.
class HeldSwitches {
 public:
  void arriveAndWait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The bound only keeps a broken server from hanging the test.
  bool waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::patience(10s), [&] { return arrived_ >= count; });
  }
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

std::string putRequest(int output, int input, const std::string& extraHeaders = "") {
  const std::string body = "{\"input\": " + std::to_string(input) + "}";
  return "PUT /outputs/" + std::to_string(output) + " HTTP/1.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs requests on threads of their own and keeps their answers.
class Clients {
 public:
  ~Clients() { join(); }
  void start(std::uint16_t port, std::string request) {
    std::lock_guard lock(mutex_);
    const std::size_t slot = replies_.size();
    replies_.emplace_back();
    threads_.emplace_back([this, port, request = std::move(request), slot] {
      auto reply = testing::exchange(port, request);
      std::lock_guard inner(mutex_);
      replies_[slot] = std::move(reply);
      ++answered_;
    });
  }
  int answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::vector<HttpReply> join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<HttpReply> replies_;
  int answered_ = 0;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    router_ = std::make_shared<ScriptedRouter>(16, 16, 0);
    // The application hands the server a pointer that it does not own, as here.
    server_ = makeServer();
    ASSERT_TRUE(server_->start());
    port_ = server_->listeningPort();
  }

  std::unique_ptr<KDXWebServer> makeServer() {
    auto server = std::make_unique<KDXWebServer>(0, "_matrixswitcher._tcp.", std::nullopt, "limits", std::nullopt);
    server->setConnectionClass<KDXTessarayZiridoWebConnection>(
        std::shared_ptr<const RouterQueries>(router_.get(), [](const RouterQueries*) {}),
        std::filesystem::temp_directory_path());
    return server;
  }

  void holdSwitches() {
    router_->driver()->setOnSwitch([this](int, int) { held_.arriveAndWait(); });
  }

  bool allConnectionsFinish() {
    for (int i = 0; i < 2000 && server_->connectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    return server_->connectionCount() == 0;
  }

  // A failed assertion must not leave the clients waiting on held switches.
  void TearDown() override {
    held_.release();
    puts_.join();
  }

  HeldSwitches held_;
  Clients puts_;
  std::shared_ptr<ScriptedRouter> router_;
  std::unique_ptr<KDXWebServer> server_;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Switches that wait on the router

TEST_F(ServerLimitsTest, ReadsAreAnsweredWhileSwitchesWaitOnTheRouter) {
  holdSwitches();
  for (int i = 0; i < 8; ++i) puts_.start(port_, putRequest(i, 3));
  ASSERT_TRUE(held_.waitForArrivals(1));

  // Far more reads than the server has threads, all while the switches wait.
  for (int i = 0; i < 20; ++i) {
    TestConnection client(port_);
    ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\n\r\n"));
    bool closed = false;
    const auto reply = testing::parseReply(client.readToEnd(&closed, 5s));
    ASSERT_EQ(reply.status, 200) << "GET /info " << i << " waited for the switches";
    EXPECT_EQ(json::parse(reply.body)["numberOfOutputs"], 16);
  }
  EXPECT_EQ(puts_.answered(), 0);
  EXPECT_EQ(held_.arrived(), 1) << "the router's calls run one at a time";

  held_.release();
  for (const auto& reply : puts_.join()) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body), (json{{"success", true}}));
  }
  EXPECT_EQ(router_->driver()->switches().size(), 8u);
}

TEST_F(ServerLimitsTest, OnlyASwitchThatTheDriverQueuesIsMadeWhileTheHandlersAreBusy) {
  // The handler queue is held by something slow. A driver that only queues its switches has
  // them made on the spot; one whose switches may wait has them wait their turn.
  auto handlers = std::make_shared<HandlerQueue>();
  server_->setHandlerQueue(handlers);
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  handlers->post([held] { held.wait(); }, [] {});

  router_->driver()->setSwitchesWithoutWaiting(true);
  const auto queued = testing::exchange(port_, putRequest(3, 7));
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(json::parse(queued.body), (json{{"success", true}}));
  EXPECT_EQ(router_->driver()->switches(), (std::vector<std::pair<int, int>>{{3, 7}}));

  router_->driver()->setSwitchesWithoutWaiting(false);
  puts_.start(port_, putRequest(4, 8));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(puts_.answered(), 0) << "a switch that may wait was made beside the handler queue";
  release.set_value();
  const auto replies = puts_.join();
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(router_->driver()->switches().size(), 2u);
  handlers->close();
}

TEST_F(ServerLimitsTest, ChangingThePortDoesNotWaitForASwitch) {
  // As the application does: one queue for every server it makes, closed at the end.
  auto handlers = std::make_shared<HandlerQueue>();
  server_ = makeServer();
  server_->setHandlerQueue(handlers);
  ASSERT_TRUE(server_->start());
  holdSwitches();
  puts_.start(server_->listeningPort(), putRequest(2, 5));
  ASSERT_TRUE(held_.waitForArrivals(1));

  std::atomic<bool> destroyed{false};
  std::thread mainLoop([&] {
    server_.reset();  // what a change of port does
    destroyed = true;
  });
  for (int i = 0; i < 500 && !destroyed; ++i) std::this_thread::sleep_for(10ms);
  const bool destroyedWhileWaiting = destroyed;
  held_.release();
  mainLoop.join();
  EXPECT_TRUE(destroyedWhileWaiting);

  // The switch under way is still answered, on its own connection.
  const auto replies = puts_.join();
  EXPECT_EQ(replies[0].status, 200);
  handlers->close();
}

TEST_F(ServerLimitsTest, ClosingTheHandlersRefusesTheQueuedSwitchesAndFinishesTheOneUnderWay) {
  auto handlers = std::make_shared<HandlerQueue>();
  server_->setHandlerQueue(handlers);
  holdSwitches();
  puts_.start(port_, putRequest(0, 1));
  ASSERT_TRUE(held_.waitForArrivals(1));
  for (int i = 1; i < 4; ++i) puts_.start(port_, putRequest(i, 1));
  for (int i = 0; i < 2000 && handlers->size() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handlers->size(), 4u);

  // What the application does at its end: the queued ones are refused at once, the one under
  // way is waited for.
  std::thread owner([&] { handlers->close(); });
  for (int i = 0; i < 2000 && puts_.answered() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(puts_.answered(), 3);
  held_.release();
  owner.join();
  const auto replies = puts_.join();
  EXPECT_EQ(replies[0].status, 200);
  for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].status, 503) << i;
  EXPECT_EQ(router_->driver()->switches().size(), 1u);
  // Nothing more is queued once closed.
  EXPECT_EQ(testing::exchange(port_, putRequest(5, 1)).status, 503);
}

// Run under AddressSanitizer: nothing that a request does may outlive the server and touch
// the router questions after they are gone.
TEST_F(ServerLimitsTest, ServerGoesCleanlyWhileRequestsStreamIn) {
  router_->driver()->setOnSwitch([](int, int) { std::this_thread::sleep_for(1ms); });
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const auto reply = testing::exchange(port_, (t + i) % 2 ? putRequest(i % 16, t) : "GET /outputs HTTP/1.1\r\n\r\n");
        if (reply.status == 200) ++served;
        // Answered, refused while going, or closed before an answer: nothing else.
        else if (reply.status != 503 && reply.status != 0) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000 && served < 200; ++i) std::this_thread::sleep_for(1ms);
  server_.reset();
  const auto switchesAtStop = router_->driver()->switches().size();
  router_.reset();
  std::this_thread::sleep_for(20ms);  // let the clients meet the closed port
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_GE(served, 200);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(switchesAtStop, 0u);
}

// ---------------------------------------------------------------------------------------------
// Memory

// The peak resident size of this process since start, or since "5" was written to clear_refs.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sends a PUT header announcing `length` bytes; then, unless answered first, the body in
// blocks once `go` says so. Keeps the status of the answer (0: closed unanswered).
class Upload {
 public:
  Upload(std::uint16_t port, std::size_t length, const std::atomic<bool>& go) : client_(port) {
    thread_ = std::thread([this, length, &go] {
      std::thread reader([this] {
        raw_ = client_.readToEnd(nullptr, 60s);
        answered_ = true;
      });
      const std::string block(64 * 1024, 'x');
      if (client_.send("PUT /outputs/0 HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) {
        while (!go && !answered_) std::this_thread::sleep_for(1ms);
        for (std::size_t sent = 0; sent < length && !answered_; sent += block.size())
          if (!client_.send(std::string_view(block).substr(0, std::min(block.size(), length - sent)))) break;
      }
      reader.join();
    });
  }
  ~Upload() { finish(); }
  int finish() {
    if (thread_.joinable()) thread_.join();
    return testing::parseReply(raw_).status;
  }
  bool answered() const { return answered_; }

 private:
  TestConnection client_;
  std::atomic<bool> answered_{false};
  std::string raw_;
  std::thread thread_;
};

TEST_F(ServerLimitsTest, LargeUploadsAreRefusedPastTheBodyBudget) {
  ConsoleLog::Capture log;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from here
  std::atomic<bool> go{true};
  {
    // Eight bodies of the largest size a request may have: more than all may hold together.
    std::vector<std::unique_ptr<Upload>> uploads;
    for (int i = 0; i < 8; ++i) uploads.push_back(std::make_unique<Upload>(port_, 100663296, go));
    for (auto& upload : uploads) EXPECT_EQ(upload->finish(), 503);
  }
  EXPECT_TRUE(log.contains("Refusing HTTP requests (503): their bodies would hold more than 67108864 bytes at once"));
  EXPECT_EQ(log.lines().size(), 1u) << "one line for the burst";

  // Eight of 16 MiB, announced before any is sent: four fit, four are refused at once.
  go = false;
  std::vector<std::unique_ptr<Upload>> uploads;
  for (int i = 0; i < 8; ++i) uploads.push_back(std::make_unique<Upload>(port_, 16 * 1024 * 1024, go));
  auto refusedSoFar = [&] {
    return std::count_if(uploads.begin(), uploads.end(), [](const auto& u) { return u->answered(); });
  };
  // Each announcement is decided at once: its body holds a share of the budget or it is
  // refused. Waiting for all eight decisions, rather than for four refusals, stops at the first
  // wrong one instead of waiting out the bound.
  const auto decided = [&] {
    return refusedSoFar() + static_cast<std::ptrdiff_t>(server_->bodyBudget()->held() / (16 * 1024 * 1024)) >= 8;
  };
  const auto decisionsDue = std::chrono::steady_clock::now() + test::patience(10s);
  while (!decided() && std::chrono::steady_clock::now() < decisionsDue) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(refusedSoFar(), 4);
  EXPECT_EQ(server_->bodyBudget()->held(), 4u * 16 * 1024 * 1024);
  // Slow uploads that hold the whole budget never keep a switch out.
  EXPECT_EQ(testing::exchange(port_, putRequest(3, 1)).status, 200);
  go = true;
  int refused = 0, read = 0;
  for (auto& upload : uploads) {
    const int status = upload->finish();
    if (status == 503) ++refused;
    if (status == 404) ++read;  // read whole, then not a switch body
  }
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(read, 4);
  const long peakKiB = peakResidentKiB();
  EXPECT_TRUE(allConnectionsFinish());
  // A finished connection hands its share back on the server's queue, just after.
  for (int i = 0; i < 2000 && server_->bodyBudget()->held() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->bodyBudget()->held(), 0u);
  EXPECT_EQ(router_->driver()->switches().size(), 1u);
  // With the budget free again, the next refusal starts a new burst, which has its own line.
  const auto refusalLines = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.find("Refusing HTTP requests (503)") != std::string::npos; });
  };
  const auto linesBefore = refusalLines();
  EXPECT_EQ(Upload(port_, 100663296, go).finish(), 503);
  EXPECT_EQ(refusalLines(), linesBefore + 1);
#if !ZIRIDO_SANITIZED
  // The sanitizers keep freed memory aside on purpose; the figure means something only without.
  EXPECT_LT(peakKiB * 1024, 100'000'000L) << "peak resident size " << peakKiB << " KiB";
#else
  (void)peakKiB;
#endif
}

TEST_F(ServerLimitsTest, SmallBodiesGoThroughWhileTheBudgetIsFree) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(testing::exchange(port_, putRequest(i, i)).status, 200);
  EXPECT_TRUE(allConnectionsFinish());
  // A finished connection hands its share back on the server's queue, just after.
  for (int i = 0; i < 2000 && server_->bodyBudget()->held() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->bodyBudget()->held(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Trickling and idle clients

TEST_F(ServerLimitsTest, TheWholeHeadHasADeadline) {
  EXPECT_EQ(HttpTimeouts{}.head, 30s);
  EXPECT_EQ(HttpTimeouts{}.read, 30s);
  // Every line comes well within the per-line time-out; the whole head does not.
  server_->setTimeouts({5s, 30s, 400ms});
  TestConnection client(port_);
  ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\n"));
  int linesSent = 0;
  while (linesSent < 200 && client.stillOpenAfter(50ms)) {
    if (!client.send("X-Trickle: " + std::to_string(linesSent) + "\r\n")) break;
    ++linesSent;
  }
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed, 10s), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(linesSent, 200) << "the trickle was never cut off";
  EXPECT_TRUE(allConnectionsFinish());

  // A head that completes in time is served as always.
  EXPECT_EQ(testing::exchange(port_, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

// The README tells integrators how long a head may take: the number it states is the server's.
TEST(ServerLimitsDocumentation, TheReadmeStatesTheHeadDeadline) {
  std::ifstream file(ZIRIDO_README);
  ASSERT_TRUE(file.good());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (auto& c : text)
    if (c == '\n') c = ' ';
  const std::string phrase = "the whole request head must arrive within ";
  const auto at = text.find(phrase);
  ASSERT_NE(at, std::string::npos);
  const auto seconds = std::stol(text.substr(at + phrase.size()));
  EXPECT_EQ(text.substr(at + phrase.size() + std::to_string(seconds).size(), 8), " seconds");
  EXPECT_EQ(std::chrono::seconds(seconds), HttpTimeouts{}.head);
  EXPECT_EQ(text.find(phrase, at + 1), std::string::npos) << "the README states it twice";
}

TEST_F(ServerLimitsTest, WhenFullTheIdlestConnectionIsClosed) {
  server_->setMaxConnections(4);
  // The oldest connection is busy with a switch that waits on the router: not idle.
  holdSwitches();
  puts_.start(port_, putRequest(0, 1));
  ASSERT_TRUE(held_.waitForArrivals(1));
  // Idle clients that have said nothing yet: their last activity is their acceptance, in the
  // order the test makes them (a line read late on a loaded machine would reorder them).
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TestConnection>(port_));
    for (int k = 0; k < 2000 && server_->connectionCount() < static_cast<std::size_t>(i + 2); ++k)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server_->connectionCount(), 4u);

  // One more: the idlest (the first idle one) makes room; the newcomer is served.
  EXPECT_EQ(testing::exchange(port_, "GET /info HTTP/1.1\r\n\r\n").status, 200);
  bool closed = false;
  EXPECT_EQ(idle[0]->readToEnd(&closed, 10s), "");
  EXPECT_TRUE(closed);
  for (std::size_t i = 1; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->send("GET /info HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(testing::parseReply(idle[i]->readToEnd()).status, 200) << i;
  }
  held_.release();
  EXPECT_EQ(puts_.join()[0].status, 200);
}

// Each burst of connections past the cap is told once: it ends when they fall to half the cap.
TEST_F(ServerLimitsTest, ShedConnectionsAreToldOncePerBurst) {
  server_->setMaxConnections(4);
  ConsoleLog::Capture capture;
  const std::string line = "Too many HTTP connections (4 open): closing the idlest to make room";
  auto burst = [&](int clients) {
    std::vector<std::unique_ptr<TestConnection>> open;
    for (int i = 0; i < clients; ++i) {
      open.push_back(std::make_unique<TestConnection>(port_));
      // A head begun: accepted at once, and then idle.
      EXPECT_TRUE(open.back()->send("GET /info HTTP/1.1\r\n"));
      for (int k = 0; k < 2000 && server_->connectionCount() < std::min<std::size_t>(i + 1, 4); ++k)
        std::this_thread::sleep_for(1ms);
    }
    // The newest is served; the ones closed to make room were the oldest.
    EXPECT_TRUE(open.back()->send("\r\n"));
    EXPECT_EQ(testing::parseReply(open.back()->readToEnd()).status, 200);
    bool closed = false;
    EXPECT_EQ(open.front()->readToEnd(&closed, 10s), "");
    EXPECT_TRUE(closed);
  };
  burst(9);
  EXPECT_EQ(capture.count(line), 1u);
  EXPECT_TRUE(allConnectionsFinish());
  burst(6);
  EXPECT_EQ(capture.count(line), 2u);
}

TEST_F(ServerLimitsTest, HeaderLinesUpTo8190BytesAreRead) {
  // The limit counts the line's CR LF; the number itself is the documented one.
  auto requestWithLine = [](std::size_t lineLength) {
    const std::string prefix = "X-Long: ";
    return "GET /info HTTP/1.1\r\n" + prefix + std::string(lineLength - prefix.size() - 2, 'v') + "\r\n\r\n";
  };
  EXPECT_EQ(testing::exchange(port_, requestWithLine(8190)).status, 200);
  TestConnection client(port_);
  ASSERT_TRUE(client.send(requestWithLine(8191)));
  bool closed = false;
  EXPECT_EQ(testing::parseReply(client.readToEnd(&closed)).status, 431);
  EXPECT_TRUE(closed);
}

// ---------------------------------------------------------------------------------------------
// Who may switch

TEST_F(ServerLimitsTest, TokenAndOriginsGuardSwitchesAndLeaveReadsOpen) {
  server_->setAccessPolicyProvider([] {
    return HttpAccessPolicy{{"http://control.example", "http://panel.example:8080"}, "s3cret-token"};
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool switches;
    std::optional<std::string> allowOrigin;
  };
  const std::string token = "Authorization: Bearer s3cret-token\r\n";
  const Case cases[] = {
      {"switch without the token", putRequest(1, 2), 401, false, std::nullopt},
      {"switch with a wrong token", putRequest(1, 2, "Authorization: Bearer s3cret-tokem\r\n"), 401, false, std::nullopt},
      {"switch with a shorter token", putRequest(1, 2, "Authorization: Bearer s3cret\r\n"), 401, false, std::nullopt},
      {"switch with another scheme", putRequest(1, 2, "Authorization: Basic s3cret-token\r\n"), 401, false, std::nullopt},
      {"switch with the token", putRequest(1, 2, token), 200, true, std::nullopt},
      {"switch with the token, scheme in lower case", putRequest(1, 3, "authorization: bearer s3cret-token\r\n"), 200,
       true, std::nullopt},
      {"switch from an allowed page", putRequest(1, 4, token + "Origin: http://panel.example:8080\r\n"), 200, true,
       "http://panel.example:8080"},
      {"switch from a foreign page, token and all", putRequest(1, 5, token + "Origin: http://evil.example\r\n"), 403,
       false, std::nullopt},
      // A DELETE carries no body and changes things all the same; with the token it goes on (to
      // a preset this router does not have).
      {"delete without the token", "DELETE /presets/a HTTP/1.1\r\n\r\n", 401, false, std::nullopt},
      {"delete with the token", "DELETE /presets/a HTTP/1.1\r\n" + token + "\r\n", 404, false, std::nullopt},
      {"recall without the token", "POST /presets/a/recall HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 401, false,
       std::nullopt},
      {"read without the token", "GET /outputs/1 HTTP/1.1\r\n\r\n", 200, false, std::nullopt},
      {"read from an allowed page", "GET /info HTTP/1.1\r\nOrigin: http://control.example\r\n\r\n", 200, false,
       "http://control.example"},
      {"read from a foreign page: answered, but not for its scripts",
       "GET /info HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", 200, false, std::nullopt},
      {"preflight from an allowed page",
       "OPTIONS /outputs/1 HTTP/1.1\r\nOrigin: http://control.example\r\nAccess-Control-Request-Method: PUT\r\n"
       "Access-Control-Request-Headers: authorization, content-type\r\n\r\n",
       200, false, "http://control.example"},
  };
  for (const auto& c : cases) {
    const auto before = router_->driver()->switches().size();
    const auto reply = testing::exchange(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(router_->driver()->switches().size() - before, c.switches ? 1u : 0u) << c.name;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer") << c.name;
    }
  }
  const auto preflight = testing::exchange(port_, cases[std::size(cases) - 1].request);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "authorization, content-type");
  EXPECT_EQ(preflight.header("Vary"), "Origin");

  // Open again once the settings say so: any origin, no token.
  server_->setAccessPolicyProvider([] { return HttpAccessPolicy{}; });
  const auto open = testing::exchange(port_, putRequest(1, 6, "Origin: http://evil.example\r\n"));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerLimitsTest, ListensOnlyOnTheBindAddress) {
  auto server = makeServer();
  server->setBindAddress("127.0.0.1");
  ASSERT_TRUE(server->start()) << server->lastError();
  const auto port = server->listeningPort();
  EXPECT_EQ(testing::exchange(port, "GET /info HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_FALSE(TestConnection(port, true).connected()) << "reached over IPv6 although bound to 127.0.0.1";

  auto wrong = makeServer();
  wrong->setBindAddress("not-an-address");
  EXPECT_FALSE(wrong->start());
  EXPECT_EQ(wrong->lastError(), "'not-an-address' is not an IP address");
}

}  // namespace
}  // namespace zirido
