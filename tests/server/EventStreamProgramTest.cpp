// GET /events of the headless program, end to end: a simulated Videohub behind it, changed
// by a second client of the simulator, as another panel on the same router would.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestClient.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessDaemon.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/Patience.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

struct Event {
  std::uint64_t id = 0;
  std::string kind;
  json data;
};

// A subscriber that parses the stream as a browser's EventSource would.
class Subscriber {
 public:
  // `receiveBuffer` > 0: a small receive buffer, set before connecting, for a peer that reads slowly.
  explicit Subscriber(int port, const std::string& extraHeaders = "", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n" +
                                extraHeaders + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!readSome(10s)) return;
    const auto end = buffer_.find("\r\n\r\n");
    head_ = testing::parseReply(buffer_.substr(0, end + 4));
    buffer_.erase(0, end + 4);
  }
  ~Subscriber() {
    if (fd_ >= 0) ::close(fd_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const testing::HttpReply& head() const { return head_; }
  // What followed the head of a refusal, read to the end.
  std::string rest() {
    while (readSome(10s)) {
    }
    return buffer_;
  }
  int comments() const { return comments_; }

  // The next event; nothing when the stream ends or none comes within the patience.
  std::optional<Event> next(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + test::patience(limit);
    for (;;) {
      if (auto event = parse()) return event;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return std::nullopt;
    }
  }
  // The next event of `kind`; those of other kinds before it are kept in `skipped`.
  std::optional<Event> nextOf(const std::string& kind, std::vector<Event>* skipped = nullptr) {
    while (auto event = next()) {
      if (event->kind == kind) return event;
      if (skipped) skipped->push_back(*event);
    }
    return std::nullopt;
  }
  // Waits for a comment line while nothing else comes.
  bool commentArrives() {
    const int before = comments_;
    const auto deadline = std::chrono::steady_clock::now() + test::patience(10s);
    while (comments_ == before && std::chrono::steady_clock::now() < deadline) {
      if (parse()) return false;
      if (comments_ == before && !readSome(100ms) && !open_) return false;
    }
    return comments_ > before;
  }
  bool closedByServer() {
    while (readSome(10s)) {
    }
    return !open_;
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    if (fd_ < 0 || !open_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      open_ = false;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One block from the buffer, if a whole one is there; comments are counted and skipped.
  std::optional<Event> parse() {
    for (;;) {
      const auto end = buffer_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      const std::string block = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      Event event;
      std::string data;
      bool any = false;
      for (std::size_t at = 0; at < block.size();) {
        const auto eol = block.find('\n', at);
        const std::string line = block.substr(at, eol - at);
        at = eol + 1;
        if (line.starts_with(":")) {
          ++comments_;
        } else if (line.starts_with("id: ")) {
          event.id = std::stoull(line.substr(4));
        } else if (line.starts_with("event: ")) {
          event.kind = line.substr(7);
          any = true;
        } else if (line.starts_with("data: ")) {
          data += line.substr(6);
        }
      }
      if (!any) continue;
      event.data = json::parse(data, nullptr, false);
      return event;
    }
  }

  int fd_ = -1;
  bool open_ = true;
  std::string buffer_;
  testing::HttpReply head_;
  int comments_ = 0;
};

// The Videohub simulator on a port of its own, and a client of it that changes things.
class Videohub {
 public:
  Videohub(const fs::path& dir, int port, int inputs, int outputs) {
    process_ = std::make_unique<test::ChildProcess>(
        std::string(ZIRIDO_BIN_DIR) + "/router-sim",
        std::vector<std::string>{"videohub", "--listen", "127.0.0.1:" + std::to_string(port), "--inputs",
                                 std::to_string(inputs), "--outputs", std::to_string(outputs)},
        dir);
    ready_ = process_->waitForOut("listening on");
    port_ = port;
  }
  bool ready() const { return ready_; }
  // Sends one block as a panel beside the program would; the simulator pushes it to everyone.
  bool send(const std::string& block) {
    if (!panel_) panel_ = std::make_unique<testing::TestConnection>(static_cast<std::uint16_t>(port_));
    return panel_->connected() && panel_->send(block);
  }
  void stop() {
    panel_.reset();
    process_->signal(SIGKILL);
    process_->wait();
  }

 private:
  std::unique_ptr<test::ChildProcess> process_;
  std::unique_ptr<testing::TestConnection> panel_;
  int port_ = 0;
  bool ready_ = false;
};

class EventStreamProgramTest : public ::testing::Test {
 protected:
  // The program on a Videohub at `hubPort`, with comment lines every 200 ms and `extraEnv`.
  std::unique_ptr<test::HeadlessDaemon> startDaemon(int hubPort, const json& extraSettings = json::object(),
                                                    std::vector<std::string> extraEnv = {}) {
    json settings{{"Connection Method", 4},
                  {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(hubPort)},
                  {"HTTPPortNumber", httpPort_}};
    settings.update(extraSettings);
    extraEnv.push_back("ZIRIDO_EVENTS_KEEPALIVE_MS=200");
    return std::make_unique<test::HeadlessDaemon>(settings_, settings, output_.path(), extraEnv,
                                                  std::vector<std::string>{"--dbus", "none"});
  }
  testing::HttpReply get(const std::string& path, const std::string& extraHeaders = "") {
    return testing::exchange(static_cast<std::uint16_t>(httpPort_),
                             "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n");
  }
  json outputs() { return json::parse(get("/outputs").body, nullptr, false); }

  test::TempDir dir_;
  test::TempDir output_;
  fs::path settings_ = dir_.path() / "settings.json";
  int httpPort_ = test::freeLoopbackPort();
  int hubPort_ = test::freeLoopbackPort();
};

TEST_F(EventStreamProgramTest, SnapshotFirstThenOneEventForEachKindOfChange) {
  Videohub hub(dir_.path(), hubPort_, 8, 4);
  ASSERT_TRUE(hub.ready());
  auto daemon = startDaemon(hubPort_);
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();

  Subscriber events(httpPort_);
  ASSERT_EQ(events.head().status, 200);
  EXPECT_EQ(events.head().header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(events.head().header("Content-Length").has_value());
  const auto snapshot = events.next();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->kind, "snapshot");
  EXPECT_EQ(snapshot->data["numberOfInputs"], 8);
  EXPECT_EQ(snapshot->data["numberOfOutputs"], 4);
  EXPECT_EQ(snapshot->data["connected"], true);
  EXPECT_EQ(snapshot->data["connection"], "bmd-videohub-static");
  EXPECT_EQ(snapshot->data["presets"], json::array());
  ASSERT_EQ(snapshot->data["inputs"].size(), 8u);
  EXPECT_EQ(snapshot->data["inputs"][2]["label"], json::parse(get("/inputs/2").body)["label"]);
  // The outputs as GET /outputs lists them, field for field.
  EXPECT_EQ(snapshot->data["outputs"], outputs());
  // Nothing changes: a comment line keeps the stream alive.
  EXPECT_TRUE(events.commentArrives());

  struct Change {
    const char* name;
    std::function<bool()> make;
    const char* kind;
    json expected;
  };
  const std::vector<Change> changes = {
      {"routing at the simulator", [&] { return hub.send("VIDEO OUTPUT ROUTING:\n2 5\n\n"); }, "routing",
       {{"outputs", {{{"index", 2}, {"input", 6}}}}}},
      {"an input label", [&] { return hub.send("INPUT LABELS:\n1 Camera Two\n\n"); }, "labels",
       {{"inputs", {{{"index", 1}, {"label", "Camera Two"}}}}}},
      {"an output label", [&] { return hub.send("OUTPUT LABELS:\n3 Monitor\n\n"); }, "labels",
       {{"outputs", {{{"index", 3}, {"label", "Monitor"}}}}}},
      {"a lock by another client", [&] { return hub.send("VIDEO OUTPUT LOCKS:\n1 O\n\n"); }, "locks",
       {{"outputs", {{{"index", 1}, {"locked", true}, {"lockedBy", "router"}}}}}},
      {"a preset saved", [&] {
         const std::string body = "{}";
         return testing::exchange(static_cast<std::uint16_t>(httpPort_),
                                  "PUT /presets/Morning HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2"
                                  "\r\n\r\n" + body).status == 200;
       }, "presets", {{"presets", {"Morning"}}}},
  };
  std::uint64_t lastId = snapshot->id;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    ASSERT_TRUE(change.make());
    const auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, change.kind);
    EXPECT_EQ(event->data, change.expected);
    EXPECT_GT(event->id, lastId) << "ids only grow";
    lastId = event->id;
  }
  // What the events said is what the lists say now.
  const auto now = outputs();
  EXPECT_EQ(now[2]["input"], 6);
  EXPECT_EQ(now[3]["label"], "Monitor");
  EXPECT_EQ(now[1]["lockedBy"], "router");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(EventStreamProgramTest, LastEventIdResumesWithWhatWasMissedOrASnapshot) {
  Videohub hub(dir_.path(), hubPort_, 8, 4);
  ASSERT_TRUE(hub.ready());
  auto daemon = startDaemon(hubPort_);
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();

  std::uint64_t seen = 0;
  {
    Subscriber first(httpPort_);
    const auto snapshot = first.nextOf("snapshot");
    ASSERT_TRUE(snapshot);
    seen = snapshot->id;
  }
  // Two switches while nobody listens.
  ASSERT_TRUE(hub.send("VIDEO OUTPUT ROUTING:\n0 3\n\n"));
  ASSERT_TRUE(hub.send("VIDEO OUTPUT ROUTING:\n1 4\n\n"));
  for (int i = 0; i < 200 && outputs()[1]["input"] != 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(outputs()[1]["input"], 5);

  // Back with the last id seen: only the routing it missed.
  Subscriber back(httpPort_, "Last-Event-ID: " + std::to_string(seen) + "\r\n");
  json routed = json::object();
  std::uint64_t lastId = seen;
  while (routed.size() < 2) {
    const auto event = back.next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, "routing") << event->data.dump();
    EXPECT_GT(event->id, lastId);
    lastId = event->id;
    for (const auto& entry : event->data["outputs"]) routed[std::to_string(entry["index"].get<int>())] = entry["input"];
  }
  EXPECT_EQ(routed, (json{{"0", 4}, {"1", 5}}));

  // An id it never gave, or none it can read: a snapshot.
  for (const std::string& header : {"Last-Event-ID: " + std::to_string(lastId + 1000) + "\r\n",
                                   std::string("Last-Event-ID: yesterday\r\n"), std::string("Last-Event-ID: 0\r\n")}) {
    SCOPED_TRACE(header);
    Subscriber other(httpPort_, header);
    const auto event = other.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, "snapshot");
    EXPECT_EQ(event->data["outputs"][1]["input"], 5);
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// A subscriber that reads nothing while the router changes many times is not sent every
// change: its queue is replaced by one snapshot, which it reads once it reads again.
TEST_F(EventStreamProgramTest, ASubscriberThatFallsBehindGetsOneSnapshotInsteadOfEveryChange) {
  Videohub hub(dir_.path(), hubPort_, 1024, 1024);
  ASSERT_TRUE(hub.ready());
  auto daemon = startDaemon(hubPort_);
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 30s)) << daemon->err();

  // The slow one's first snapshot alone fills what the sockets hold.
  Subscriber slow(httpPort_, "", 4096);
  ASSERT_EQ(slow.head().status, 200);
  Subscriber fast(httpPort_);
  ASSERT_TRUE(fast.nextOf("snapshot"));
  // Each switch is seen by the reading subscriber before the next is made: one event each.
  constexpr int kChanges = 150;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_TRUE(hub.send("VIDEO OUTPUT ROUTING:\n0 " + std::to_string(i) + "\n\n"));
    const auto event = fast.nextOf("routing");
    ASSERT_TRUE(event) << i;
    ASSERT_EQ(event->data["outputs"][0]["input"], i + 1) << i;
  }

  // Now the slow one reads: its first snapshot, a few events at most, and a snapshot that has
  // the last switch.
  const auto first = slow.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "snapshot");
  int routingEvents = 0;
  std::optional<Event> second;
  while (auto event = slow.next()) {
    if (event->kind == "snapshot") {
      second = event;
      break;
    }
    EXPECT_EQ(event->kind, "routing");
    ++routingEvents;
  }
  ASSERT_TRUE(second) << "no snapshot replaced what the slow subscriber missed";
  EXPECT_LT(routingEvents, kChanges / 2);
  EXPECT_EQ(second->data["outputs"][0]["input"], kChanges + 1);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(EventStreamProgramTest, SubscribersPastTheirCapAreAnswered503AndRequestsStillServed) {
  Videohub hub(dir_.path(), hubPort_, 8, 4);
  ASSERT_TRUE(hub.ready());
  auto daemon = startDaemon(hubPort_, json::object(), {"ZIRIDO_EVENTS_MAX_SUBSCRIBERS=2"});
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();

  auto a = std::make_unique<Subscriber>(httpPort_);
  Subscriber b(httpPort_);
  ASSERT_EQ(a->head().status, 200);
  ASSERT_EQ(b.head().status, 200);
  Subscriber refused(httpPort_);
  EXPECT_EQ(refused.head().status, 503);
  EXPECT_NE(refused.rest().find("Too Many Subscribers"), std::string::npos);
  EXPECT_TRUE(daemon->waitForErr("Too many live-update subscribers (2 open)")) << daemon->err();
  EXPECT_EQ(get("/info").status, 200);

  // One leaves: its place is free again.
  a.reset();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    Subscriber again(httpPort_);
    status = again.head().status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

TEST_F(EventStreamProgramTest, ARouterLostAndBackIsTwoConnectionEventsAndANewSizeASnapshot) {
  auto hub = std::make_unique<Videohub>(dir_.path(), hubPort_, 8, 4);
  ASSERT_TRUE(hub->ready());
  auto daemon = startDaemon(hubPort_);
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  Subscriber events(httpPort_);
  ASSERT_TRUE(events.nextOf("snapshot"));

  hub->stop();
  const auto lost = events.nextOf("connection");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->data["connected"], false);
  EXPECT_EQ(lost->data["connection"], "bmd-videohub-static");

  // Back, larger.
  hub = std::make_unique<Videohub>(dir_.path(), hubPort_, 12, 6);
  ASSERT_TRUE(hub->ready());
  std::vector<Event> before;
  const auto size = events.nextOf("size", &before);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->data, (json{{"numberOfInputs", 12}, {"numberOfOutputs", 6}}));
  const auto snapshot = events.next();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->kind, "snapshot");
  EXPECT_EQ(snapshot->data["numberOfInputs"], 12);
  EXPECT_EQ(snapshot->data["outputs"].size(), 6u);
  // Connected again: said before the size, or with it.
  const bool backBefore = std::any_of(before.begin(), before.end(), [](const Event& e) {
    return e.kind == "connection" && e.data["connected"] == true;
  });
  EXPECT_TRUE(backBefore || snapshot->data["connected"] == true);
  EXPECT_EQ(snapshot->data["connected"], true);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

// The same access as the other reads: open with a token set, origins answered as GET /outputs
// answers them, and no WebSocket.
TEST_F(EventStreamProgramTest, TheStreamIsGuardedAsTheOtherReadsAre) {
  Videohub hub(dir_.path(), hubPort_, 8, 4);
  ASSERT_TRUE(hub.ready());
  auto daemon = startDaemon(hubPort_, json{{"HTTP API Token", "tok-1"},
                                        {"HTTP Allowed Origins", json::array({"http://panel.example"})}});
  ASSERT_TRUE(daemon->waitForErr("Router status: Connected", 20s)) << daemon->err();
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  for (const Case& c : {Case{"no token", "", 200}, Case{"allowed origin", "Origin: http://panel.example\r\n", 200},
                        Case{"other origin", "Origin: http://evil.example\r\n", 200},
                        Case{"websocket", "Upgrade: websocket\r\nConnection: Upgrade\r\n", 400}}) {
    SCOPED_TRACE(c.name);
    Subscriber events(httpPort_, c.headers);
    EXPECT_EQ(events.head().status, c.status);
    const auto read = get("/outputs", c.headers);
    EXPECT_EQ(events.head().header("Access-Control-Allow-Origin"), read.header("Access-Control-Allow-Origin"));
    if (c.status == 200) {
      EXPECT_TRUE(events.next());
    }
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->err();
}

}  // namespace
}  // namespace zirido
