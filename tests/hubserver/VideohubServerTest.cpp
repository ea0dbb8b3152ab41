// The Videohub server on loopback, in front of a router whose state the test sets: several
// clients at once, pushes, labels from clients, and clients that misbehave.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "app/server/videohub/VideohubServer.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/hubserver/HubTestSupport.hpp"

namespace zirido {
namespace {

using test::HubClient;

class VideohubServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  void TearDown() override {
    loop_.call([&] { server_.reset(); });
  }

  void startServer(VideohubServer::Limits limits = {}) {
    {
      std::lock_guard lock(mutex_);
      state_.present = true;
      state_.inputs = 4;
      state_.outputs = 4;
      state_.inputLabels = {"A", "B", "C", "D"};
      state_.outputLabels = {"W", "X", "Y", "Z"};
      state_.routing = {0, 1, 2, 3};
      state_.locked = {false, false, false, true};
    }
    VideohubServer::Router router{
        [this] {
          std::lock_guard lock(mutex_);
          return state_;
        },
        [] { return OutputList{}; },
        [this](bool input, const std::string& label, std::int32_t index) {
          std::lock_guard lock(mutex_);
          labels_.emplace_back(input, label, index);
        },
        {}};
    loop_.call([&] {
      server_ = std::make_unique<VideohubServer>(loop_.loop(), std::move(router), HubIdentity{"Test", "", "000000000001"},
                                                 limits);
      ASSERT_TRUE(server_->start("127.0.0.1", 0));
      port_ = server_->port();
    });
  }

  void change(void (*fn)(HubState&)) {
    {
      std::lock_guard lock(mutex_);
      fn(state_);
    }
    server_->routerChanged();  // from the test's thread: any thread may say so
  }

  // A client that has read the whole dump.
  std::unique_ptr<HubClient> connect() {
    auto client = std::make_unique<HubClient>(port_);
    EXPECT_TRUE(client->connected());
    // Protocol 2.8: the dump ends with END PRELUDE, which clients wait for before they act.
    EXPECT_TRUE(client->take("VIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 L\n\nEND PRELUDE:\n\n"));
    return client;
  }

  // The client is still served: a ping is answered, and nothing else was waiting for it.
  static void expectServed(HubClient& client) {
    ASSERT_TRUE(client.send("PING:\n\n"));
    const auto got = client.take("ACK\n\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ACK\n\n");
  }

  bool logged(const std::string& part) const {
    for (const auto& line : console_.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::size_t clients() {
    std::size_t n = 0;
    loop_.call([&] { n = server_->clientCount(); });
    return n;
  }

  ConsoleLog::Capture console_;
  test::LoopThread loop_;
  std::mutex mutex_;
  HubState state_;
  std::vector<std::tuple<bool, std::string, std::int32_t>> labels_;
  std::unique_ptr<VideohubServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(VideohubServerTest, EveryClientGetsTheDumpAndEveryChange) {
  startServer();
  std::vector<std::unique_ptr<HubClient>> all;
  for (int i = 0; i < 3; ++i) all.push_back(connect());
  EXPECT_EQ(clients(), 3u);

  change([](HubState& s) { s.routing[2] = 0; });
  for (auto& client : all) {
    const auto got = client->take("\n\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "VIDEO OUTPUT ROUTING:\n2 0\n\n");
  }
  change([](HubState& s) {
    s.locked[0] = true;
    s.outputLabels[1] = "Program";
  });
  for (auto& client : all) {
    const auto got = client->take("VIDEO OUTPUT LOCKS:\n0 L\n\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "OUTPUT LABELS:\n1 Program\n\nVIDEO OUTPUT LOCKS:\n0 L\n\n");
  }

  // A client that leaves is forgotten; the others carry on.
  all.pop_back();
  EXPECT_TRUE(test::eventually([&] { return clients() == 2; }));
  for (auto& client : all) expectServed(*client);
}

TEST_F(VideohubServerTest, LabelsFromAClientAreStoredAsTheOperatorsOnlyWhenTheyChange) {
  startServer();
  auto client = connect();
  ASSERT_TRUE(client->send("INPUT LABELS:\n0 A\n1 Studio\n\nOUTPUT LABELS:\n3 Record\n9 Beyond\n\n"));
  ASSERT_TRUE(client->take("ACK\n\nACK\n\n"));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(labels_, (std::vector<std::tuple<bool, std::string, std::int32_t>>{{true, "Studio", 1}, {false, "Record", 3}}));
}

TEST_F(VideohubServerTest, BadClientsAreRefusedOrClosedAndNobodyElseNotices) {
  startServer({.maxClients = 64, .inputCapacity = 64 * 1024, .outputCapacity = 64 * 1024});
  struct Row {
    const char* name;
    std::string bytes;
    bool closed;  // else answered NAK and kept
  };
  std::string binary = "VIDEO OUTPUT ROUTING:\n";
  for (int c = 0; c < 256; ++c) binary += static_cast<char>(c == '\n' ? 'x' : c);
  binary += "\n\n";
  std::string megabyteBlock = "INPUT LABELS:\n";
  while (megabyteBlock.size() < 1024 * 1024) megabyteBlock += "0 " + std::string(100, 'x') + "\n";
  const std::vector<Row> rows = {
      {"garbage text", "hello there, router\n\n", false},
      {"binary garbage with a blank line", binary, false},
      {"routing lines beyond the router", "VIDEO OUTPUT ROUTING:\n4 0\n1023 1\n0 4\n-1 0\n\n", false},
      {"a locked output", "VIDEO OUTPUT ROUTING:\n3 0\n\n", false},
      {"labels that are not UTF-8", "OUTPUT LABELS:\n0 \xc3\x28\n1 \xed\xa0\x80\n\n", false},
      {"a never-ending line", std::string(200 * 1024, 'x'), true},
      {"a 1 MB block", megabyteBlock, true},
  };
  auto bystander = connect();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = connect();
    bad->send(row.bytes);  // may fail half-way once the server has closed the connection
    if (row.closed) {
      EXPECT_TRUE(bad->waitClosed());
    } else {
      const auto got = bad->take("\n\n");
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "NAK\n\n");
      expectServed(*bad);
    }
    expectServed(*bystander);
  }
  // Nothing the bad clients sent reached the router.
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(labels_.empty());
  EXPECT_TRUE(logged("Videohub server: closing 127.0.0.1:"));
}

TEST_F(VideohubServerTest, AClientThatNeverReadsIsClosedOnceItsQueueIsFull) {
  startServer({.maxClients = 64, .inputCapacity = 64 * 1024, .outputCapacity = 256 * 1024});
  change([](HubState& s) {
    s.outputs = s.inputs = 1024;
    s.routing.assign(1024, 5);
    s.locked.assign(1024, false);
    s.inputLabels.assign(1024, std::string(40, 'i'));
    s.outputLabels.assign(1024, std::string(40, 'o'));
  });
  auto reader = std::make_unique<HubClient>(port_);
  ASSERT_TRUE(reader->take("VIDEO OUTPUT LOCKS:\n"));
  ASSERT_TRUE(reader->take("\n\nEND PRELUDE:\n\n"));
  HubClient sleeper(port_);
  ASSERT_TRUE(sleeper.connected());
  // Every request asks for the whole label table (about 45 KB) and the client reads none of it:
  // the socket's buffers fill, then the server's queue for it, and it is closed.
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += "OUTPUT LABELS:\n\n";
  sleeper.send(requests);
  ASSERT_TRUE(test::eventually([&] { return logged("it does not read what it is sent"); }));
  EXPECT_TRUE(sleeper.waitClosed());
  expectServed(*reader);
}

TEST_F(VideohubServerTest, ClientsBeyondTheCapAreClosedAndFiveHundredConnectionsLeaveNoTrace) {
  startServer({.maxClients = 4, .inputCapacity = 64 * 1024, .outputCapacity = 1024 * 1024});
  std::vector<std::unique_ptr<HubClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect());
  HubClient fifth(port_);
  EXPECT_TRUE(fifth.waitClosed());
  EXPECT_EQ(fifth.pending(), "") << "a refused client is told nothing";
  EXPECT_TRUE(logged("Videohub server: refusing 127.0.0.1:"));

  held.pop_back();
  EXPECT_TRUE(test::eventually([&] { return clients() == 3; }));
  for (int i = 0; i < 500; ++i) {
    HubClient passing(port_);
    ASSERT_TRUE(passing.connected()) << i;
    if (i % 2 == 0) passing.send("VIDEO OUTPUT ROUTING:\n0 1\n");  // leaves in the middle of a block
  }
  EXPECT_TRUE(test::eventually([&] { return clients() == 3; }));
  held.push_back(connect());
  for (auto& client : held) expectServed(*client);
}

TEST_F(VideohubServerTest, StoppingClosesEveryClientAndAnotherAddressIsRefusedAtStart) {
  startServer();
  auto client = connect();
  loop_.call([&] { server_->stop(); });
  EXPECT_TRUE(client->waitClosed());
  loop_.call([&] {
    EXPECT_FALSE(server_->isRunning());
    EXPECT_FALSE(server_->start("not an address", 0));
    EXPECT_FALSE(server_->start("192.0.2.1", 0));  // an address this machine does not have
    EXPECT_TRUE(server_->start("127.0.0.1", port_));  // the same port again, at once
  });
  EXPECT_TRUE(console_.contains("Videohub server: \"not an address\" is not an address to listen on"));
  connect();
}

}  // namespace
}  // namespace zirido
