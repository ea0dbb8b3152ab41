// The one HTTP client against a scripted HTTP server on loopback: answers of every kind are
// reported with their status, the bounds (time-outs, the size cap) end what passes them,
// cancellation ends a transfer without a report, and transfers run side by side.

#include "app/platform/HttpClient.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;

// What the server read of one request: the head up to, not including, the blank line, and a body
// of Content-Length bytes.
struct SeenRequest {
  std::string head;
  std::string body;
};

// What the server does with one request.
struct Script {
  std::string status = "200 OK";
  std::string body;
  // Pasted into the head as is, so each header line must end in \r\n.
  std::string extraHeaders;
  bool silent = false;          // reads the request, then answers nothing until it stops
  bool headOnly = false;        // sends the head, then nothing
  bool noLength = false;        // no Content-Length: the body ends with the connection
  std::size_t waitForPeers = 0;  // answers only once this many requests are open at once
};

// A complete answer: the body with its Content-Length and the given status.
Script answering(std::string body, std::string status = "200 OK") {
  Script s;
  s.status = std::move(status);
  s.body = std::move(body);
  return s;
}
Script silent() {
  Script s;
  s.silent = true;
  return s;
}

// A loopback HTTP/1.1 server, one thread per connection, every answer ending the connection.
class ScriptedHttpServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, read back by getsockname; the accept
  // thread starts last, once listener_ and port_ are set.
  explicit ScriptedHttpServer(std::function<Script(const SeenRequest&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Sets stopping_ under the lock and wakes every waiting connection, so silent and head-only ones
  // finish. Shutting the listener down makes accept4 fail, so acceptLoop returns before the
  // connection threads are joined; after that connections_ no longer grows.
  ~ScriptedHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy taken under the lock, so a test can poll it while connection threads append.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counts connections accepted, not requests answered.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A connection that arrives once stopping has begun is closed without being served or
      // counted.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until the server stops; true when it did.
  bool idleUntilStop(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready = nullptr) {
    // Wakes on each notify of changed_ and returns once stopping_ is set or ready, if given,
    // returns true; the result tells the two apart.
    changed_.wait(lock, [&] { return stopping_ || (ready && ready()); });
    return stopping_;
  }

  // Reads until the whole head and Content-Length bytes of body are in, then asks the script how
  // to answer. Polls in 100 ms steps so a connection still waiting for request bytes notices the
  // server stopping.
  void serve(int fd) {
    std::string data;
    char buffer[65536];
    SeenRequest request;
    for (;;) {
      const auto headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        request.head = data.substr(0, headEnd);
        std::size_t length = 0;
        if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
          // 16 is the length of "Content-Length: ", so strtoul starts right at the number; a
          // header written in another case is not found and the body counts as empty.
          length = std::strtoul(request.head.c_str() + at + 16, nullptr, 10);
        }
        // Example: a head ending at offset 100 with Content-Length 5 needs 100 + 4 + 5 = 109 bytes
        // before the request is complete.
        if (data.size() >= headEnd + 4 + length) {
          request.body = data.substr(headEnd + 4, length);
          break;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        std::lock_guard lock(mutex_);
        // On stop the loop breaks with whatever has been read so far, and the script still runs on
        // that partial request.
        if (stopping_) break;
        continue;
      }
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      // The peer closed or the read failed before a full request, so nothing is recorded and no
      // answer is sent.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // The script is called outside the lock, so it may take its time without blocking other
    // connections.
    const Script script = script_(request);
    {
      std::unique_lock lock(mutex_);
      seen_.push_back(request);
      // open_ only ever grows, counting every request read so far; the notify lets connections
      // waiting on waitForPeers check it again.
      ++open_;
      changed_.notify_all();
      if (script.waitForPeers > 0) {
        idleUntilStop(lock, [&] { return open_ >= script.waitForPeers; });
      }
    }
    // Every answer closes the connection, so the client cannot reuse one; with noLength, only that
    // close marks the end of the body.
    std::string head = "HTTP/1.1 " + script.status + "\r\n" + script.extraHeaders + "Connection: close\r\n";
    if (!script.noLength) head += "Content-Length: " + std::to_string(script.body.size()) + "\r\n";
    head += "\r\n";
    // A silent script sends nothing at all and holds the connection until the server stops.
    if (script.silent) {
      std::unique_lock lock(mutex_);
      idleUntilStop(lock);
    } else {
      sendAll(fd, head);
      if (script.headOnly) {
        std::unique_lock lock(mutex_);
        idleUntilStop(lock);
      } else {
        sendAll(fd, script.body);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test; on any
  // send error the rest is dropped.
  static void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::function<Script(const SeenRequest&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, accepted_, open_, seen_ and connections_; mutable so the const accessors can
  // lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> connections_;
};

// A GET with a 5 s connect bound and a 20 s bound on the whole exchange, so a test that goes wrong
// ends rather than hangs.
HttpClient::Request get(const std::string& url) {
  HttpClient::Request request;
  request.url = url;
  request.timeouts.connect = 5s;
  request.timeouts.total = 20s;
  return request;
}

TEST(HttpClient, EveryAnswerIsReportedWithItsStatusAndOnlyA2xxIsASuccess) {
  struct Case {
    const char* status;
    const char* body;
    long code;
    bool succeeded;
  };
  const Case cases[] = {
      {"200 OK", "42", 200, true},
      {"204 No Content", "", 204, true},
      {"401 Unauthorized", "<html><body>Login</body></html>", 401, false},
      {"404 Not Found", "", 404, false},
      {"500 Internal Server Error", "<html>error</html>", 500, false},
      {"302 Found", "", 302, false},  // not followed unless asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case has a server of its own, and every answer carries an X-Kind header for the header
    // lookup below.
    ScriptedHttpServer server([&](const SeenRequest&) { auto s = answering(c.body, c.status); s.extraHeaders = "X-Kind: test\r\n"; return s; });
    const auto response = HttpClient::shared().perform(get(server.url("/options?x=1")));
    EXPECT_EQ(response.outcome, HttpClient::Outcome::answered) << response.error;
    EXPECT_EQ(response.status, c.code);
    EXPECT_EQ(response.succeeded(), c.succeeded);
    EXPECT_EQ(response.body, c.body) << "the body of a refusal is kept for the caller to judge";
    // The header is looked up by a lower-case name and still found as X-Kind.
    EXPECT_EQ(response.header("x-kind"), "test");
  }
}

TEST(HttpClient, SendsTheMethodHeadersAndBodyAsGiven) {
  // One server for all cases; the cases run one after another, so seen().back() is the request
  // just sent.
  ScriptedHttpServer server([](const SeenRequest&) { return Script{}; });
  struct Case {
    const char* method;
    std::string body;
    const char* requestLine;
  };
  const Case cases[] = {
      {"POST", "paramName=a&newValue=1", "POST /options HTTP/1.1"},
      {"PUT", "{\"x\":1}", "PUT /options HTTP/1.1"},
      {"DELETE", "", "DELETE /options HTTP/1.1"},
      {"GET", "", "GET /options HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto request = get(server.url("/options"));
    request.method = c.method;
    request.body = c.body;
    request.headers = {"Content-Type: application/x-www-form-urlencoded", "Expect:"};
    request.userAgent = "Zirido test";
    EXPECT_TRUE(HttpClient::shared().perform(request).succeeded());
    const auto seen = server.seen().back();
    // The request line is the head's first line.
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), c.requestLine);
    EXPECT_NE(seen.head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
    EXPECT_NE(seen.head.find("User-Agent: Zirido test"), std::string::npos);
    EXPECT_EQ(seen.body, c.body);
  }
}

TEST(HttpClient, ABoundPassedEndsTheTransferAsTimedOut) {
  struct Case {
    const char* what;
    Script script;
    HttpClient::Timeouts timeouts;
  };
  // Each case passes a different bound, as its text names: the silent server outlasts 300 ms for
  // the whole exchange, and the head-only one stalls past 1000 ms.
  const Case cases[] = {
      {"no answer within the whole-exchange bound", silent(), {5000ms, 300ms, 0ms}},
      {"a head and then nothing, past the stall bound", [] { auto s = answering("never"); s.headOnly = true; return s; }(), {5000ms, 0ms, 1000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server([&](const SeenRequest&) { return c.script; });
    auto request = get(server.url());
    request.timeouts = c.timeouts;
    const auto response = HttpClient::shared().perform(request);
    EXPECT_EQ(response.outcome, HttpClient::Outcome::timedOut) << response.error;
    EXPECT_FALSE(response.succeeded());
    // Nothing of a timed-out transfer's body is kept.
    EXPECT_TRUE(response.body.empty());
  }
}

TEST(HttpClient, NobodyListeningIsAFailureNotAnAnswer) {
  // A port with nothing listening: no status arrives, so status stays 0 and error explains the
  // failure.
  const auto response = HttpClient::shared().perform(get("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort())));
  EXPECT_EQ(response.outcome, HttpClient::Outcome::failed);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
}

TEST(HttpClient, AnAnswerPastTheCapIsRefusedOrCutAsAsked) {
  const std::string big(10000, 'x');
  struct Case {
    const char* what;
    bool noLength;
    bool truncate;
    HttpClient::Outcome outcome;
    std::string body;
  };
  // Cap 1024, body 10000. With Content-Length the size is known from the head; without it, only
  // reading finds it. Truncation keeps the first 1024 bytes as a normal answer.
  const Case cases[] = {
      {"announced by its length", false, false, HttpClient::Outcome::tooLarge, ""},
      {"found while reading", true, false, HttpClient::Outcome::tooLarge, ""},
      {"cut to the cap when the caller keeps the start", false, true, HttpClient::Outcome::answered,
       std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server([&](const SeenRequest&) { return [&] { auto s = answering(big); s.noLength = c.noLength; return s; }(); });
    auto request = get(server.url());
    request.maxResponseBytes = 1024;
    request.truncateLongResponse = c.truncate;
    const auto response = HttpClient::shared().perform(request);
    EXPECT_EQ(response.outcome, c.outcome) << response.error;
    EXPECT_EQ(response.status, 200) << "the status is kept whatever happens to the body";
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(HttpClient, ACancelFlagEndsABlockingRequest) {
  ScriptedHttpServer server([](const SeenRequest&) { return silent(); });
  std::atomic<bool> cancel{false};
  auto request = get(server.url());
  request.cancelFlag = &cancel;
  // The blocking call runs on another thread so this one can set the flag.
  auto pending = std::async(std::launch::async, [&] { return HttpClient::shared().perform(request); });
  while (server.seen().empty()) std::this_thread::sleep_for(10ms);
  // Set only once the server has the request, so perform is already waiting on an answer that
  // never comes.
  cancel = true;
  const auto response = pending.get();
  EXPECT_EQ(response.outcome, HttpClient::Outcome::cancelled);
}

TEST(HttpClient, ACancelledRequestIsNeverReportedAndTheClientGoesOn) {
  ScriptedHttpServer server([](const SeenRequest& r) {
    return r.head.starts_with("GET /hold") ? silent() : answering("fine");
  });
  std::atomic<int> reports{0};
  // start returns at once with an id for cancel; the callback would count a report.
  const auto id = HttpClient::shared().start(get(server.url("/hold")), [&](HttpClient::Response) { ++reports; });
  while (server.seen().empty()) std::this_thread::sleep_for(10ms);
  HttpClient::shared().cancel(id);
  // Once cancel() returned the request is gone: a later one is answered, the cancelled one never.
  EXPECT_EQ(HttpClient::shared().perform(get(server.url("/next"))).body, "fine");
  EXPECT_EQ(reports.load(), 0);
}

TEST(HttpClient, RequestsRunSideBySide) {
  // Each answer waits until all eight requests are open at the server at once: run one after
  // another, none would ever be answered.
  constexpr std::size_t kRequests = 8;
  ScriptedHttpServer server([](const SeenRequest& r) {
    // The body echoes the path: substr(4, ...) skips "GET " and stops at the next space, so "GET
    // /r3 HTTP/1.1" gives "/r3".
    return [&] { auto s = answering(r.head.substr(4, r.head.find(' ', 4) - 4)); s.waitForPeers = kRequests; return s; }();
  });
  std::vector<std::future<HttpClient::Response>> answers;
  for (std::size_t i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return HttpClient::shared().perform(get(server.url("/r" + std::to_string(i))));
    }));
  }
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto response = answers[i].get();
    EXPECT_TRUE(response.succeeded()) << response.error;
    EXPECT_EQ(response.body, "/r" + std::to_string(i));
  }
  // Eight accepted connections show each request had one of its own.
  EXPECT_EQ(server.connections(), kRequests);
}

TEST(HttpClient, AnUploadReadInPiecesReportsItsProgressUpToTheWhole) {
  ScriptedHttpServer server([](const SeenRequest&) { return answering("", "201 Created"); });
  // 3 MiB, that is 3145728 bytes, read through bodyReader rather than from a string.
  constexpr std::size_t kSize = 3u << 20;
  std::size_t offset = 0;
  std::vector<std::uint64_t> progress;
  auto request = get(server.url("/part"));
  request.method = "PUT";
  request.headers = {"Expect:"};
  request.bodyReaderSize = kSize;
  // Fills at most size bytes with letters by absolute offset modulo 26, and returns 0 once offset
  // reaches kSize.
  request.bodyReader = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t n = std::min(size, kSize - offset);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (offset + i) % 26);
    offset += n;
    return n;
  };
  request.uploadProgress = [&](std::uint64_t sent) { progress.push_back(sent); };
  const auto response = HttpClient::shared().perform(request);
  EXPECT_EQ(response.status, 201) << response.error;
  ASSERT_FALSE(progress.empty());
  // Progress never goes back, and its last value is the whole size.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), kSize);
  const auto seen = server.seen().back();
  ASSERT_EQ(seen.body.size(), kSize);
  // Offset 26 wraps to 'a' again, so the bytes were received in order and none were lost or
  // repeated.
  EXPECT_EQ(seen.body.substr(26, 3), "abc");
}

TEST(HttpClient, ABodyThatCannotBeReadFailsTheRequest) {
  ScriptedHttpServer server([](const SeenRequest&) { return Script{}; });
  auto request = get(server.url("/part"));
  request.method = "PUT";
  request.bodyReaderSize = 100;
  // nullopt from the reader means it could not be read, which fails the whole request with a fixed
  // message.
  request.bodyReader = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
  const auto response = HttpClient::shared().perform(request);
  EXPECT_EQ(response.outcome, HttpClient::Outcome::failed);
  EXPECT_EQ(response.error, "the body could not be read");
}

TEST(HttpClient, ABlockingCallOnTheWorkerFailsInsteadOfWaitingForItself) {
  ScriptedHttpServer server([](const SeenRequest&) { return answering("x"); });
  // A client of its own rather than the shared one.
  HttpClient client;
  std::promise<HttpClient::Response> inner;
  // The start callback runs on the client's own thread; a blocking perform from there is refused
  // rather than waited on.
  client.start(get(server.url()), [&](HttpClient::Response) { inner.set_value(client.perform(get(server.url()))); });
  const auto response = inner.get_future().get();
  EXPECT_EQ(response.outcome, HttpClient::Outcome::failed);
  EXPECT_EQ(response.error, "a blocking request on the HTTP client's own thread");
}

}  // namespace
}  // namespace zirido
