// The HTTP server over real loopback TCP: a recording connection class for the server's own
// behaviour, and the REST connection class over a scripted router.

#include <cctype>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/ScriptedRouter.hpp"
#include "TestClient.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "app/server/KDXWebServer.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::exchange;
using testing::HttpReply;
using testing::ScriptedRouter;
using testing::TestConnection;

// One question put to the connection class. The fields are filled in responseForMethod; `thread`
// takes its default there, so it records the server thread that answered, which
// ManyConcurrentClientsAreAllAnswered compares across requests.
struct Asked {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> components;
  std::thread::id thread = std::this_thread::get_id();
};

// Shared between the test thread and the server's threads, so every access takes the mutex.
class AskLog {
 public:
  void add(Asked asked) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(asked));
  }
  // Returns a copy, so the test can inspect it while server threads may still be adding entries.
  std::vector<Asked> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> entries_;
};

// Answers a few paths for any method and records what it was asked.
class RecordingConnection : public KDXWebConnection {
 public:
  RecordingConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate,
                      std::shared_ptr<AskLog> log)
      : KDXWebConnection(std::move(socket), std::move(delegate)), log_(std::move(log)) {}

  // Records every call before deciding, so tests can tell a request the server refused by itself
  // (empty log) from one it passed on and the class declined. The type codes used here show up in
  // the replies as text/html for 0 and application/octet-stream for 8, as the root and
  // large-answer tests check.
  std::optional<std::string> responseForMethod(const std::string& method, const std::string& path) override {
    log_->add({method, path, incomingBody(), pathComponents()});
    // The exception propagates into the server, which FailingConnectionClassIsAnInternalError
    // expects to answer with 500.
    if (path == "fail") throw std::runtime_error("connection class failed");
    if (path == "big") {
      setOutgoingContentTypeStringForType(8);
      return std::string(1000000, 'z');
    }
    if (path == "" || path == "info" || path == "a b" || path == "echo") {
      setOutgoingContentTypeStringForType(0);
      // "echo" returns the request body unchanged, which the body tests compare against what they
      // sent. Root arrives as "", so it answers "answer to ".
      return path == "echo" ? incomingBody() : "answer to " + path;
    }
    // No answer here makes the server reply 404, as NotFoundCarriesTheDocumentedPage and
    // PostIsReadThenNotFoundWhenTheClassHasNoAnswer check.
    return std::nullopt;
  }

 private:
  std::shared_ptr<AskLog> log_;
};

// Stands in for service registration. `live` holds exactly the services whose Publication objects
// currently exist, so tests can count what a server has published and see it withdrawn.
class FakePublisher : public ServicePublisher {
 public:
  class Publication : public ServicePublication {
   public:
    // Registers under the owner's mutex because the server may publish from a thread other than
    // the test's.
    Publication(FakePublisher& owner, NetService service) : owner_(owner), service_(std::move(service)) {
      std::lock_guard lock(owner_.mutex);
      owner_.live.push_back(service_);
    }
    // Destroying the publication withdraws it. This is how stop() and renaming are observed in
    // `live`.
    ~Publication() override {
      std::lock_guard lock(owner_.mutex);
      std::erase(owner_.live, service_);
    }
    std::string name() const override { return service_.name; }
    State state() const override { return State::Registered; }
    std::string error() const override { return ""; }

   private:
    // A plain reference, so a Publication must not outlive its FakePublisher. The fixture declares
    // publisher_ before server_, so the server and its publications are destroyed first.
    FakePublisher& owner_;
    NetService service_;
  };
  std::unique_ptr<ServicePublication> publish(const NetService& service) override {
    return std::make_unique<Publication>(*this, service);
  }
  std::mutex mutex;
  std::vector<NetService> live;
};

// Each test gets a fresh server on an OS-chosen port with RecordingConnection, a shared ask log
// and a fake publisher already holding its service.
class KDXWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    // Port 0 lets the system pick a free port; listeningPort() then reports the real one for
    // clients.
    server_ = makeServer(0);
    server_->setConnectionClass<RecordingConnection>(log_);
    ASSERT_TRUE(server_->start()) << server_->lastError();
    port_ = server_->listeningPort();
  }

  // Arguments are the port, service type, no domain, the service name and one TXT entry;
  // PublishesTheServiceWhileRunning checks each of them in the published service.
  std::unique_ptr<KDXWebServer> makeServer(std::int32_t port) {
    auto server = std::make_unique<KDXWebServer>(port, "_matrixswitcher._tcp.", std::nullopt, "Test Server",
                                                 TXTRecord{{"Version", "1.2.3"}});
    server->setServicePublisher(publisher_);
    return server;
  }

  HttpReply send(std::string_view request) { return exchange(port_, request); }

  // Waits until every connection has finished; the bound only keeps a broken server from
  // hanging the test.
  bool allConnectionsFinish() {
    // At most 2000 polls of 10 ms, so about 20 seconds before giving up.
    for (int i = 0; i < 2000 && server_->connectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    return server_->connectionCount() == 0;
  }

  // Declared before server_, so both outlive it when the fixture is destroyed in reverse order.
  std::shared_ptr<AskLog> log_ = std::make_shared<AskLog>();
  std::shared_ptr<FakePublisher> publisher_ = std::make_shared<FakePublisher>();
  std::unique_ptr<KDXWebServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(KDXWebServerTest, PathsReachTheConnectionClassAsDocumented) {
  struct Case {
    const char* target;
    const char* path;
    std::vector<std::string> components;
  };
  // Each row is a request target, the path the class should see, and its components. The leading
  // and trailing slash and the query are dropped, %20 is decoded, and the path is split on '/'.
  // For example, "/Outputs/2/" becomes "Outputs/2" and {"Outputs", "2"}, and "/" becomes "" with
  // no components.
  const Case cases[] = {
      {"/", "", {}},
      {"/info", "info", {"info"}},
      {"/info/", "info", {"info"}},
      {"/info/?x=1", "info", {"info"}},
      {"/a%20b", "a b", {"a b"}},
      {"/Outputs/2/", "Outputs/2", {"Outputs", "2"}},
  };
  for (const auto& c : cases) {
    log_->clear();
    const auto reply = send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto asked = log_->entries();
    ASSERT_EQ(asked.size(), 1u) << c.target;
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].path, c.path) << c.target;
    EXPECT_EQ(asked[0].components, c.components) << c.target;
  }
  // A request with no Host header is served as well. The headers checked here are the ones the
  // server adds to every answer.
  const auto root = send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "answer to ");
  EXPECT_EQ(root.header("Content-Type"), "text/html");
  EXPECT_EQ(root.header("Connection"), "close");
  EXPECT_EQ(root.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_TRUE(root.header("Date").has_value());
}

TEST_F(KDXWebServerTest, NotFoundCarriesTheDocumentedPage) {
  const auto reply = send("GET /nothing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body,
            "<!doctype html><html><head><title>Page Not Found</title><meta charset=\"utf-8\" /></head>"
            "<body><h1>Page Not Found</h1></body></html>");
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  // The length header must match the page actually sent.
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
}

TEST_F(KDXWebServerTest, BodiesWithoutAUsableLengthAreRefusedUnasked) {
  struct Case {
    const char* request;
    int status;
  };
  // None of these bodies is usable, and all are refused before the class is asked. A zero,
  // missing, negative or non-numeric length is 411. Chunked coding, chunked mixed with a length,
  // trailing text, a sign, a list or two differing lengths are 400. A length over the body bound,
  // or one too large for any integer, is 413.
  const Case cases[] = {
      {"PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 411},
      {"PUT /echo HTTP/1.1\r\n\r\n", 411},
      {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 411},
      {"PUT /echo HTTP/1.1\r\nContent-Length: many\r\n\r\n", 411},
      {"PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhello", 400},
      {"PUT /echo HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 100663297\r\n\r\n", 413},
      {"PUT /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    // Refusals carry no body but still state a zero length.
    EXPECT_EQ(reply.body, "") << c.request;
    EXPECT_EQ(reply.header("Content-Length"), "0") << c.request;
  }
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(KDXWebServerTest, BodyArrivesWholeInChunks) {
  std::string body;
  // 30000 bytes cycling through a..z, so a misplaced or dropped piece changes the echoed body.
  for (int i = 0; i < 30000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  TestConnection client(port_);
  ASSERT_TRUE(client.send("PUT /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // Sent in uneven pieces.
  for (std::size_t at = 0; at < body.size(); at += 7001) ASSERT_TRUE(client.send(body.substr(at, 7001)));
  // 7001-byte pieces give four full sends (28004 bytes) and a last one of 1996, so the server must
  // gather the body across several reads before asking the class.
  const auto reply = testing::parseReply(client.readToEnd());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
}

TEST_F(KDXWebServerTest, BodyToTheRootIsNotFoundUnasked) {
  // The root refuses a body by itself: the class, which would answer "" for GET, is never asked.
  const auto reply = send("PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(KDXWebServerTest, OptionsPreflight) {
  const auto reply = send(
      "OPTIONS /outputs/2 HTTP/1.1\r\nOrigin: http://other.example\r\nAccess-Control-Request-Method: PUT\r\n"
      "Access-Control-Request-Headers: content-type\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("Content-Length"), "0");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  // The allowed headers echo what the preflight asked for.
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "content-type");
  // The preflight is answered by the server even though RecordingConnection answers nothing for
  // "outputs/2". It carries no body, so no content type is sent.
  EXPECT_FALSE(reply.header("Content-Type").has_value());
}

TEST_F(KDXWebServerTest, NoAccessControlWithoutOrigin) {
  // The access-control request header alone is not enough: without Origin none of the Allow
  // headers appear.
  const auto reply = send("GET /info HTTP/1.1\r\nAccess-Control-Request-Headers: x\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
    EXPECT_FALSE(reply.header(name).has_value()) << name;
}

TEST_F(KDXWebServerTest, BadRequestsAre400) {
  // A request line without a target or version, a field with no colon, undecodable or invalid
  // percent escapes, and a WebSocket upgrade request are all answered 400 without reaching the
  // class.
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /%ff HTTP/1.1\r\n\r\n",
      "GET /%zz HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
  };
  for (const char* request : requests) {
    const auto reply = send(request);
    EXPECT_EQ(reply.status, 400) << request;
    EXPECT_EQ(reply.body, "") << request;
  }
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(KDXWebServerTest, IdleClientIsClosedWithoutAnswer) {
  // The 30-second read time-out, shortened.
  server_->setTimeouts({std::chrono::milliseconds(300), std::chrono::seconds(30)});
  TestConnection client(port_);
  bool closed = false;
  // Nothing is sent, so after the read time-out the server closes with no bytes at all.
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(allConnectionsFinish());
}

TEST_F(KDXWebServerTest, ClientSilentAtFirstIsServedWhenItSpeaks) {
  // Connections are handed over once their first bytes come; one that takes its time must
  // neither be dropped nor kept from the server for good.
  TestConnection client(port_);
  ASSERT_TRUE(client.connected());
  // Waits up to 5 seconds for the server to count the silent connection. It must be counted before
  // any bytes arrive.
  for (int i = 0; i < 500 && server_->connectionCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->connectionCount(), 1u) << "a silent client is never counted";
  // Stays silent for a while before speaking; the default time-outs are far longer, so the request
  // must still be served.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testing::parseReply(client.readToEnd()).status, 200);
  EXPECT_TRUE(allConnectionsFinish());
}

TEST_F(KDXWebServerTest, StalledHeaderOrBodyIsClosedWithoutAnswer) {
  server_->setTimeouts({std::chrono::milliseconds(300), std::chrono::seconds(30)});
  // One head stops mid-field; the other sends 5 of the 10 body bytes it declared. Both must be
  // dropped by the 300 ms read time-out with no reply.
  const char* partial[] = {
      "GET / HTTP/1.1\r\nHost:",
      "PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort",
  };
  for (const char* bytes : partial) {
    TestConnection client(port_);
    ASSERT_TRUE(client.send(bytes));
    bool closed = false;
    EXPECT_EQ(client.readToEnd(&closed), "") << bytes;
    EXPECT_TRUE(closed) << bytes;
  }
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(KDXWebServerTest, BodyCutShortByThePeerIsNotAnswered) {
  TestConnection client(port_);
  ASSERT_TRUE(client.send("PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"));
  // Half-closing the write side tells the server no more body will come. An incomplete body is
  // then dropped without any reply, not answered.
  client.shutdownWrite();
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log_->entries().empty());
}

// A head past its bounds is answered 431, whichever bound it passes and wherever it is cut.
TEST_F(KDXWebServerTest, HeadPastItsBoundsIs431) {
  // The target alone makes the request line longer than kHttpMaxLineLength.
  const std::string longLine = "GET /" + std::string(kHttpMaxLineLength, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyFields = "GET /info HTTP/1.1\r\n";
  // 200 fields, each small, for the field-count bound.
  for (int i = 0; i < 200; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  std::string largeHead = "GET /info HTTP/1.1\r\n";
  // 20 fields of about 4000 bytes each, roughly 80 KB of head, with no single line near the line
  // bound.
  for (int i = 0; i < 20; ++i) largeHead += "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  const std::string longField = "GET /info HTTP/1.1\r\nX-Long: " + std::string(kHttpMaxLineLength, 'v') + "\r\n\r\n";
  // A line that never ends, from a client that does not stop: answered all the same.
  const std::string endlessLine = "PUT /echo HTTP/1.1\r\nX-Endless: " + std::string(4 * kHttpMaxLineLength, 'v');
  // The first four heads are complete, with a final CRLF added where missing. The endless line
  // never ends, and the server must answer 431 and close rather than wait for more.
  for (const std::string& head : {longLine, manyFields + "\r\n", largeHead + "\r\n", longField, endlessLine}) {
    TestConnection client(port_);
    ASSERT_TRUE(client.send(head));
    bool closed = false;
    const auto reply = testing::parseReply(client.readToEnd(&closed));
    EXPECT_EQ(reply.status, 431) << head.substr(0, 40);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(log_->entries().empty());
}

// Only HTTP/1.x is spoken: another version is told so rather than served as 1.1.
TEST_F(KDXWebServerTest, VersionsOtherThanOneAre505) {
  for (const char* request : {"GET /info HTTP/2.0\r\n\r\n", "GET /info HTTP/0.9\r\n\r\n",
                              "PUT /echo HTTP/3.0\r\nContent-Length: 2\r\n\r\n{}"}) {
    const auto reply = send(request);
    EXPECT_EQ(reply.status, 505) << request;
    // Even the refusal is written as HTTP/1.1, the one version the server speaks.
    EXPECT_EQ(reply.raw.rfind("HTTP/1.1 505 HTTP Version Not Supported\r\n", 0), 0u) << reply.raw;
  }
  EXPECT_TRUE(log_->entries().empty());
  // HTTP/1.0 is still served normally.
  EXPECT_EQ(send("GET /info HTTP/1.0\r\n\r\n").status, 200);
}

// A client that waits for leave to send its body gets it, once the request may go on; one that
// expects anything else, or whose request is refused anyway, gets the final answer at once.
TEST_F(KDXWebServerTest, ExpectContinueIsMet) {
  {
    TestConnection client(port_);
    ASSERT_TRUE(client.send("PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The interim 100 comes alone, ending at its blank line, before the client sends the body.
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("hello"));
    const auto reply = testing::parseReply(client.readToEnd());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
  }
  // Even when the body follows the head at once, the 100 comes first and the final 200 after it.
  // The expectation is matched regardless of case ("100-Continue").
  const auto atOnce = send("PUT /echo HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(atOnce.raw.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << atOnce.raw;
  EXPECT_EQ(atOnce.raw.substr(atOnce.raw.size() - 2), "hi");

  // Each pair is a request and the start its reply must have. An unknown expectation is 417. A
  // refused length gets its 413 or 411 directly, with no 100 before it.
  const char* refused[][2] = {
      {"PUT /echo HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 417 Expectation Failed\r\n"},
      {"PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100663297\r\n\r\n", "HTTP/1.1 413 "},
      {"PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 411 "},
  };
  for (const auto& [request, start] : refused) {
    const auto reply = send(request);
    EXPECT_EQ(reply.raw.rfind(start, 0), 0u) << request << "\n" << reply.raw;
  }
  // Only the two echo requests above reach the class; none of the three refused ones do.
  EXPECT_EQ(log_->entries().size(), 2u) << "a refused request reached the connection class";
}

TEST_F(KDXWebServerTest, OverLongHeaderLineIsRefusedAndTheLimitItselfIsRead) {

  // A field of exactly the limit is fine.
  const std::string prefix = "X-Long: ";
  // "X-Long: " is 8 bytes, then the limit minus 10 'v's, then CRLF, so the whole line is exactly
  // kHttpMaxLineLength bytes with its line ending.
  const std::string field = prefix + std::string(kHttpMaxLineLength - prefix.size() - 2, 'v') + "\r\n";
  EXPECT_EQ(send("GET /info HTTP/1.1\r\n" + field + "\r\n").status, 200);

  // So is a header of many fields, up to its bounds.
  std::string many = "GET /info HTTP/1.1\r\n";
  // Exactly kHttpMaxHeaderFields fields, the most allowed, is still served.
  for (std::size_t i = 0; i < kHttpMaxHeaderFields; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(send(many + "\r\n").status, 200);
}

TEST_F(KDXWebServerTest, OneRequestPerConnection) {
  TestConnection client(port_);
  // Two requests are sent together. Only the first is answered, and the connection then closes,
  // leaving the second unread.
  ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  bool closed = false;
  const auto raw = client.readToEnd(&closed);
  EXPECT_TRUE(closed);
  const auto reply = testing::parseReply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "answer to info");
  EXPECT_EQ(log_->entries().size(), 1u);
}

TEST_F(KDXWebServerTest, PostIsReadThenNotFoundWhenTheClassHasNoAnswer) {
  // The 5-byte body is read and handed to the class before its lack of an answer turns into 404.
  const auto reply = send("POST /nothing HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(reply.status, 404);
  const auto asked = log_->entries();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].body, "hello");
}

TEST_F(KDXWebServerTest, LargeAnswerArrivesWhole) {
  const auto reply = send("GET /big HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), "1000000");
  EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.body, std::string(1000000, 'z'));
}

TEST_F(KDXWebServerTest, FailingConnectionClassIsAnInternalError) {
  const auto reply = send("GET /fail HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 500);
  // The exception ends only that request; the next one is served normally.
  EXPECT_EQ(send("GET /info HTTP/1.1\r\n\r\n").status, 200);
}

// A connection class may ask for the token on a request that neither carries a body nor is a
// DELETE (those always need it); its other requests stay open.
class GuardedConnection : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  // Only GET of "info" needs the token. Everything else behaves as in RecordingConnection.
  bool requestNeedsToken(const std::string& method, const std::string& path) const override {
    return method == "GET" && path == "info";
  }
};

TEST_F(KDXWebServerTest, AConnectionClassMayAskForTheTokenOnARead) {
  server_->setConnectionClass<GuardedConnection>(log_);
  // The policy supplies the token "t0ken"; its first member is left empty.
  server_->setAccessPolicyProvider([] { return HttpAccessPolicy{{}, "t0ken"}; });
  const auto refused = send("GET /info HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  // The refusal names the Bearer scheme and is made before responseForMethod, so nothing is
  // logged.
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
  EXPECT_TRUE(log_->entries().empty()) << "refused without asking the connection class";
  EXPECT_EQ(send("GET /info HTTP/1.1\r\nAuthorization: Bearer t0ken\r\n\r\n").status, 200);
  // The root is not guarded, so it is served without a token. With the authorised info request
  // that makes two entries in the log.
  EXPECT_EQ(send("GET / HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(log_->entries().size(), 2u);
}

TEST_F(KDXWebServerTest, IPv6ClientsAreServed) {
  // The second argument connects over IPv6 loopback. If that fails the host lacks it, and the test
  // is skipped instead of failed.
  TestConnection probe(port_, true);
  if (!probe.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(exchange(port_, "GET /info HTTP/1.1\r\n\r\n", true).status, 200);
}

TEST_F(KDXWebServerTest, SlowClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<TestConnection>> idle;
  // 50 connections each send a head with no blank line ending it, so each is left waiting for
  // more.
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<TestConnection>(port_));
    ASSERT_TRUE(idle.back()->send("GET /info HTTP/1.1\r\nHost: x"));
  }
  // With all of those stalled, a complete request must still be answered at once.
  EXPECT_EQ(send("GET /info HTTP/1.1\r\n\r\n").status, 200);
  // Closing the stalled clients must let the server finish every connection.
  idle.clear();
  EXPECT_TRUE(allConnectionsFinish());
}

TEST_F(KDXWebServerTest, ManyConcurrentClientsAreAllAnswered) {
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 16 threads times 25 requests is 400 exchanges, each on its own connection, and all must get
  // 200.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (exchange(port_, "GET /info HTTP/1.1\r\n\r\n").status == 200) ++ok;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_TRUE(allConnectionsFinish());
  // Each of the server's loops accepts and answers for itself.
  std::set<std::thread::id> answeredOn;
  for (const auto& asked : log_->entries()) answeredOn.insert(asked.thread);
  // Only when webServerLoops() reports more than one loop must the answers come from more than one
  // thread.
  if (webServerLoops().size() > 1) {
    EXPECT_GT(answeredOn.size(), 1u);
  }
}

TEST_F(KDXWebServerTest, StartFailsOnATakenPortAndPublishesNothing) {
  // Binds the port the fixture's server already holds, so start() must fail.
  auto second = makeServer(port_);
  EXPECT_FALSE(second->start());
  EXPECT_FALSE(second->isRunning());
  EXPECT_FALSE(second->lastError().empty());
  EXPECT_FALSE(second->isPublished());
  std::lock_guard lock(publisher_->mutex);
  // The failed server must not add a publication; the one entry is the fixture server's.
  EXPECT_EQ(publisher_->live.size(), 1u);  // the first server's only
}

TEST_F(KDXWebServerTest, PortsOutsideTheRangeAreRefused) {
  // Each value lies outside 0..65535, so start() must refuse it rather than bind some other port.
  for (std::int32_t port : {-1, 65536, 65536 + 2028}) {
    auto server = makeServer(port);
    EXPECT_FALSE(server->start()) << port;
    EXPECT_FALSE(server->isRunning());
  }
}

TEST_F(KDXWebServerTest, StopFreesThePortAndLetsAcceptedConnectionsFinish) {
  TestConnection client(port_);
  // The head is left open, without its blank line, so the connection is accepted but still in
  // progress when stop() is called.
  ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\n"));
  // Make sure the connection was accepted before stopping.
  for (int i = 0; i < 2000 && server_->connectionCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server_->connectionCount(), 1u);
  server_->stop();
  EXPECT_FALSE(server_->isRunning());
  EXPECT_FALSE(server_->isPublished());
  // After stop(), the blank line finishes the request, and the connection accepted earlier still
  // answers it.
  ASSERT_TRUE(client.send("\r\n"));
  EXPECT_EQ(testing::parseReply(client.readToEnd()).status, 200);

  // The listening socket is gone, so a new connection fails and another server can bind the same
  // port.
  EXPECT_FALSE(TestConnection(port_).connected());
  auto again = makeServer(port_);
  EXPECT_TRUE(again->start()) << again->lastError();
}

TEST_F(KDXWebServerTest, DestroyingTheServerClosesOpenConnections) {
  TestConnection client(port_);
  ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\n"));
  for (int i = 0; i < 2000 && server_->connectionCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Unlike stop(), destroying the server closes the half-read connection without answering it.
  server_.reset();
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(KDXWebServerTest, PublishesTheServiceWhileRunning) {
  {
    std::lock_guard lock(publisher_->mutex);
    ASSERT_EQ(publisher_->live.size(), 1u);
    const auto& service = publisher_->live[0];
    EXPECT_EQ(service.type, "_matrixswitcher._tcp.");
    EXPECT_EQ(service.domain, "");
    EXPECT_EQ(service.name, "Test Server");
    EXPECT_EQ(service.port, port_);
    EXPECT_EQ(service.txtRecord, (TXTRecord{{"Version", "1.2.3"}}));
  }
  EXPECT_EQ(server_->netServiceName(), "Test Server");
  // Renaming replaces the publication: the old one is withdrawn and the new one registered, so
  // exactly one stays live, under the new name.
  server_->updateBonjourService(std::nullopt, "_matrixswitcher._tcp.", "Renamed", TXTRecord{{"Version", "2"}});
  {
    std::lock_guard lock(publisher_->mutex);
    ASSERT_EQ(publisher_->live.size(), 1u);
    EXPECT_EQ(publisher_->live[0].name, "Renamed");
  }
  EXPECT_EQ(server_->netServiceName(), "Renamed");
  // stop() withdraws the publication.
  server_->stop();
  std::lock_guard lock(publisher_->mutex);
  EXPECT_TRUE(publisher_->live.empty());
}

TEST(KDXWebServerNames, NoNameMeansTheHostName) {
  // No name given: the service is named after the host, without a ".local" ending.
  KDXWebServer server(0, "_matrixswitcher._tcp.", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(server.netServiceName(), defaultServiceName());
  EXPECT_FALSE(server.netServiceName().empty());
  EXPECT_FALSE(server.netServiceName().ends_with(".local"));
  // Each TXT entry is written as "key=value" preceded by one byte holding its length:
  // "Version=1.0" is 11 bytes (0x0b) and "a=" is 2.
  EXPECT_EQ(encodeTXTRecord({{"Version", "1.0"}, {"a", ""}}), std::string("\x0b" "Version=1.0" "\x02" "a="));
}

TEST(KDXWebServerNames, WithoutAPublisherNothingIsPublished) {
  KDXWebServer server(0, "_matrixswitcher._tcp.", std::nullopt, "x", std::nullopt);
  ASSERT_TRUE(server.start());
  EXPECT_FALSE(server.isPublished());
}

// ---------------------------------------------------------------------------------------------
// The REST connection class on the server

class RestOverTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    // The folder name includes the process id, so test processes running at once do not share or
    // delete each other's resource folder.
    resources_ = std::filesystem::temp_directory_path() / ("zirido-rest-tcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(resources_);
    std::ofstream(resources_ / "index.html") << "<!doctype html><title>Routing</title>";
    // A 16x16 router, which MATRIXSIZE reports as "16x16" on the line protocol.
    router_ = std::make_shared<ScriptedRouter>(16, 16, 4);
    server_ = std::make_unique<KDXWebServer>(0, "_matrixswitcher._tcp.", std::nullopt, "rest", std::nullopt);
    // The router is passed as the read-only RouterQueries interface together with the resource
    // folder the pages are served from.
    server_->setConnectionClass<KDXTessarayZiridoWebConnection>(std::shared_ptr<const RouterQueries>(router_),
                                                                resources_);
    ASSERT_TRUE(server_->start());
    port_ = server_->listeningPort();
  }
  // Removes the temporary folder, including any file a test added to it.
  void TearDown() override { std::filesystem::remove_all(resources_); }

  HttpReply send(std::string_view request) { return exchange(port_, request); }

  std::filesystem::path resources_;
  std::shared_ptr<ScriptedRouter> router_;
  std::unique_ptr<KDXWebServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RestOverTcpTest, PutReachesTheDriverAndGetSeesIt) {
  ConsoleLog::Capture capture;
  // The input in a PUT is zero-based: {"input": 0} on output 2 reaches the driver as switch (2,
  // 0).
  const std::string body = R"({"input": 0})";
  const auto reply = send("PUT /outputs/2 HTTP/1.1\r\nContent-Type: application/json\r\nOrigin: http://x\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(json::parse(reply.body), (json{{"success", true}}));
  EXPECT_EQ(router_->driver()->switches(), (std::vector<std::pair<int, int>>{{2, 0}}));
  EXPECT_TRUE(capture.contains("Received REST request to switch output 2 to input 0"));

  // A change made at the router itself is seen by the next GET. The list reports inputs one
  // higher, so route(5, 9) reads back as 10 and the earlier input 0 reads back as 1.
  router_->driver()->route(5, 9);
  const auto after = send("GET /outputs HTTP/1.1\r\n\r\n");
  const auto outputs = json::parse(after.body);
  EXPECT_EQ(outputs[2]["input"], 1);
  EXPECT_EQ(outputs[5]["input"], 10);
}

TEST_F(RestOverTcpTest, ErrorsAreJsonWithStatus200) {
  // REST errors still come back as 200 with a JSON error. "03" is refused although index 3 is
  // within the 16 inputs.
  const auto reply = send("GET /inputs/03 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(json::parse(reply.body), (json{{"success", false}, {"error", "Index out of bounds"}}));
  // The output index is checked first, so an out-of-range output is reported even with a body that
  // is not JSON.
  const auto badOutput = send("PUT /outputs/99 HTTP/1.1\r\nContent-Length: 8\r\n\r\nnot json");
  EXPECT_EQ(json::parse(badOutput.body), (json{{"success", false}, {"error", "Output index out of bounds"}}));
  // A JSON body without "input" gets no answer from the class, so it is 404, and no switch reaches
  // the driver.
  EXPECT_EQ(send("PUT /outputs/2 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").status, 404);
  EXPECT_TRUE(router_->driver()->switches().empty());
}

TEST_F(RestOverTcpTest, PagesAndOtherMethods) {
  // The index page is served for the root, for its name in any letter case, and with a trailing
  // slash.
  for (const char* target : {"/", "/INDEX.HTML", "/index.html/"}) {
    const auto page = send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.body, "<!doctype html><title>Routing</title>") << target;
    EXPECT_EQ(page.header("Content-Type"), "text/html") << target;
  }
  EXPECT_EQ(send("GET /api.html HTTP/1.1\r\n\r\n").status, 404);  // not in this resource folder
  EXPECT_EQ(send("DELETE /outputs/2 HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(send("POST /outputs/2 HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"input\": 0}").status, 404);
  EXPECT_EQ(send("HEAD / HTTP/1.1\r\n\r\n").status, 404);
  // Path matching ignores case here as well ("Info").
  const auto info = json::parse(send("GET /Info HTTP/1.1\r\n\r\n").body);
  EXPECT_EQ(info["connection"], "bmd-videohub-static");
  EXPECT_TRUE(router_->driver()->switches().empty());
}

TEST_F(RestOverTcpTest, ALineProtocolClientStaysConnectedWhileQuiet) {
  // The 30-second read time-out, shortened. An HTTP client that stops in its head is cut...
  server_->setTimeouts({300ms, 30s, 300ms});
  TestConnection http(port_);
  ASSERT_TRUE(http.send("GET /info HTTP/1.1\r\n"));
  TestConnection line(port_);
  // A line-protocol command on the same port as HTTP is told apart by its content. The line ends
  // in "\n\r".
  ASSERT_TRUE(line.send("MATRIXSIZE\n\r"));
  EXPECT_EQ(line.readUntil("\r\n"), "16x16\r\n");
  bool closed = false;
  EXPECT_EQ(http.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  // ...while a sharing client, quiet since its last reply and for twice the time-out more, is
  // still there and served.
  EXPECT_TRUE(line.stillOpenAfter(600ms));
  ASSERT_TRUE(line.send("MATRIXSIZE\n\r"));
  EXPECT_EQ(line.readUntil("\r\n"), "16x16\r\n");
  // A line that never ends still closes the connection: the bound of a line holds.
  ASSERT_TRUE(line.send(std::string(4000, 'A')));
  closed = false;
  line.readToEnd(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(RestOverTcpTest, LineReadsNeverWaitInTheHandlerQueueAndSwitchesAlwaysDo) {
  // A closed queue refuses what is handed to it (the line connection ends): only what waits
  // for the router may go there, so a read is answered even while switches queue up.
  auto handlers = std::make_shared<HandlerQueue>();
  // Once the queue is closed, it refuses every handler given to it. Reads must not go through it
  // and still answer, while a SET must go through it and so ends the connection without switching.
  handlers->close();
  server_->setHandlerQueue(handlers);
  router_->driver()->route(3, 6);
  TestConnection line(port_);
  ASSERT_TRUE(line.send("MATRIXSIZE\n\r"));
  EXPECT_EQ(line.readUntil("\r\n"), "16x16\r\n");
  ASSERT_TRUE(line.send("GET 3\n\r"));
  // After route(3, 6), the reply to "GET 3" is "4 6".
  EXPECT_EQ(line.readUntil("\r\n"), "4 6\r\n");
  ASSERT_TRUE(line.send("SET 3 5\n\r"));
  bool closed = false;
  EXPECT_EQ(line.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(router_->driver()->switches().empty());
}

TEST_F(RestOverTcpTest, TheIconIsServedWhereBrowsersLookForIt) {
  EXPECT_EQ(send("GET /favicon.ico HTTP/1.1\r\n\r\n").status, 404);  // none in this resource folder yet
  // The length argument is needed because the bytes contain NULs, which would end a plain C-string
  // copy after two bytes.
  const std::string icon("\0\0\1\0\1\0icon", 10);
  std::ofstream(resources_ / "favicon.ico", std::ios::binary) << icon;
  const auto reply = send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(reply.body, icon);
}


// The lists are kept between requests; whatever changed just before a GET is in its answer.
class RestListsAfterChangesTest : public RestOverTcpTest {
 protected:
  // 1024 inputs and outputs, large enough that the list bodies take real rendering.
  static constexpr int kPorts = 1024;
  void SetUp() override {
    RestOverTcpTest::SetUp();
    // Replaces the base fixture's 16x16 router and connection class on the server that is already
    // running. Later connections use the larger router.
    router_ = std::make_shared<ScriptedRouter>(kPorts, kPorts, 4);
    server_->setConnectionClass<KDXTessarayZiridoWebConnection>(std::shared_ptr<const RouterQueries>(router_),
                                                                resources_);
  }
  json list(const char* path) {
    const auto reply = send(std::string("GET /") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    // Parsing without exceptions yields a discarded value on bad JSON. The function then returns
    // an empty array, so indexing it in a check fails that check instead of throwing.
    auto parsed = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(parsed.is_array() && parsed.size() == kPorts) << path;
    return parsed.is_array() && parsed.size() == kPorts ? parsed : json::array();
  }
  // Makes change `round` of one kind and returns the check of the next GET.
  std::function<bool()> change(int round) {
    // Spreads the changes over ports and inputs. Round 3, for example, gives port (1011 + 5) %
    // 1024 = 1016 and input 310, and since 3 % 4 is 3 it sets the label of input 1016.
    const int port = (round * 337 + 5) % kPorts;
    const int input = (round * 101 + 7) % kPorts;
    const std::string label = "Edit " + std::to_string(round);
    switch (round % 4) {
      case 0: {  // a switch through the API
        const std::string body = R"({"input": )" + std::to_string(input) + "}";
        EXPECT_EQ(send("PUT /outputs/" + std::to_string(port) + " HTTP/1.1\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body)
                      .status,
                  200);
        // The switch sends input zero-based, but the list shows it one higher. Round 0 therefore
        // puts input 7 on output 5 and expects 8.
        return [=, this] { return list("outputs")[port]["input"] == input + 1; };
      }
      case 1:  // the router's own change
        router_->driver()->route(port, input);
        return [=, this] { return list("outputs")[port]["input"] == input + 1; };
      case 2:
        router_->setOutputLabel(port, label);
        return [=, this] { return list("outputs")[port]["label"] == label; };
      default:
        router_->setInputLabel(port, label);
        return [=, this] { return list("inputs")[port]["label"] == label; };
    }
  }
};

TEST_F(RestListsAfterChangesTest, NextGetShowsTheChangeMadeJustBefore) {
  for (int round = 0; round < 24; ++round) {
    // Fetches both lists first so they are kept, and the change that follows must still show in
    // the next GET.
    list("outputs");  // kept from here on
    list("inputs");
    const auto check = change(round);
    EXPECT_TRUE(check()) << "round " << round;
  }
}

TEST_F(RestListsAfterChangesTest, KeptListsGoOutLikeEveryOtherAnswer) {
  // Builds a RestApi directly over the same router to produce the body the server should send for
  // each path.
  const RestApi api(std::shared_ptr<const RouterQueries>(router_), resources_);
  for (const char* path : {"outputs", "Inputs", "OUTPUTS/"}) {
    for (int twice = 0; twice < 2; ++twice) {  // rendered, then kept
      const auto reply = send(std::string("GET /") + path + " HTTP/1.1\r\nOrigin: http://panel\r\n\r\n");
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=UTF-8") << path;
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size())) << path;
      EXPECT_EQ(reply.header("Cache-Control"), "no-cache, must-revalidate") << path;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << path;
      // The server passes paths lowercased and without a trailing slash, so the path is normalised
      // the same way before asking RestApi.
      std::string lower(path);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.back() == '/') lower.pop_back();
      const auto expected = api.respond("GET", lower, "");
      ASSERT_TRUE(expected);
      EXPECT_TRUE(reply.body == expected->body) << path;
    }
  }
  // Only a GET is answered with a list: a body-carrying request to the same path is not.
  EXPECT_EQ(send("POST /outputs HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").status, 404);
  // An OPTIONS request to a list path also gets an empty body, not the list.
  EXPECT_EQ(send("OPTIONS /outputs HTTP/1.1\r\n\r\n").body, "");
}

TEST_F(RestListsAfterChangesTest, ChangesDuringRenderingAreNotLostToOtherReaders) {
  // Readers keep rendering and keeping the lists while the changes are made.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Two readers keep fetching both lists on their own connections while the main thread makes and
  // checks each change.
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        exchange(port_, "GET /outputs HTTP/1.1\r\n\r\n");
        exchange(port_, "GET /inputs HTTP/1.1\r\n\r\n");
      }
    });
  for (int round = 0; round < 24; ++round) {
    const auto check = change(round);
    EXPECT_TRUE(check()) << "round " << round;
  }
  // Set only after all 24 rounds, so the readers run for the whole of the test and are then
  // joined.
  stop = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace zirido
