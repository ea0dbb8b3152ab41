// The socket layer over real loopback TCP.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestClient.hpp"
#include "app/server/AsyncSocket.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using testing::TestConnection;

// Records every event; a test can react to reads from the socket's queue.
class Recorder : public AsyncSocketDelegate {
 public:
  void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard lock(mutex_);
    accepted.push_back(std::move(socket));
    changed_.notify_all();
  }
  void socketDidReadData(AsyncSocket& socket, std::string data, long tag) override {
    {
      std::lock_guard lock(mutex_);
      reads.emplace_back(tag, data);
      changed_.notify_all();
    }
    if (onRead) onRead(socket, data, tag);
  }
  void socketDidWriteData(AsyncSocket& socket, long tag) override {
    {
      std::lock_guard lock(mutex_);
      writes.push_back(tag);
      changed_.notify_all();
    }
    if (onWrite) onWrite(socket, tag);
  }
  void socketDidDisconnect(AsyncSocket&, std::error_code error) override {
    std::lock_guard lock(mutex_);
    disconnects.push_back(error);
    changed_.notify_all();
  }

  // Waits (within a generous bound) until `done` holds; the bound only keeps a broken layer
  // from hanging the test.
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::patience(10s), done);
  }

  std::function<void(AsyncSocket&, const std::string&, long)> onRead;
  std::function<void(AsyncSocket&, long)> onWrite;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  std::vector<std::pair<long, std::string>> reads;
  std::vector<long> writes;
  std::vector<std::error_code> disconnects;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = AsyncSocket::create(listening_, SerialQueue());
    std::string error;
    ASSERT_TRUE(listener_->acceptOnPort(0, &error)) << error;
    port_ = listener_->localPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    listener_->abort();
    for (auto& socket : listening_->accepted) socket->abort();
  }

  // Connects a client and hands the server's side to `peer` on a queue of its own.
  std::shared_ptr<AsyncSocket> acceptOne(TestConnection& client) {
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(listening_->waitUntil([&] { return listening_->accepted.size() > taken_; }));
    auto socket = listening_->accepted.at(taken_++);
    socket->setDelegate(peer_, SerialQueue());
    return socket;
  }

  std::shared_ptr<Recorder> listening_ = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> peer_ = std::make_shared<Recorder>();
  std::shared_ptr<AsyncSocket> listener_;
  std::uint16_t port_ = 0;
  std::size_t taken_ = 0;  // accepted sockets handed out so far
};

TEST_F(AsyncSocketTest, AcceptsOverIPv4AndIPv6) {
  TestConnection v4(port_);
  auto first = acceptOne(v4);
  EXPECT_EQ(first->connectedHost(), "127.0.0.1");
  EXPECT_TRUE(first->isConnected());
  TestConnection v6(port_, true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto second = acceptOne(v6);
  EXPECT_EQ(second->connectedHost(), "::1");
}

TEST_F(AsyncSocketTest, APortInUseIsRefusedWithAReason) {
  auto other = AsyncSocket::create(listening_, SerialQueue());
  std::string error;
  EXPECT_FALSE(other->acceptOnPort(port_, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(other->localPort(), 0);
}

TEST_F(AsyncSocketTest, QueuedReadsCompleteInOrderWhateverTheChunks) {
  const std::string stream = "GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY-12345";
  // Every way of cutting the stream in two gives the same reads.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{27},
                          std::size_t{30}, stream.size()}) {
    peer_ = std::make_shared<Recorder>();
    TestConnection client(port_);
    auto socket = acceptOne(client);
    socket->readDataToData("\r\n", 5s, 100, 1);
    socket->readDataToData("\r\n", 5s, 100, 1);
    socket->readDataToData("\r\n", 5s, 100, 1);
    socket->readDataToLength(4, 5s, 2);
    socket->readDataToLength(6, 5s, 2);
    ASSERT_TRUE(client.send(stream.substr(0, cut)));
    ASSERT_TRUE(client.send(stream.substr(cut)));
    ASSERT_TRUE(peer_->waitUntil([&] { return peer_->reads.size() == 5; })) << cut;
    const std::vector<std::pair<long, std::string>> expected = {
        {1, "GET / HTTP/1.1\r\n"}, {1, "Host: x\r\n"}, {1, "\r\n"}, {2, "BODY"}, {2, "-12345"}};
    EXPECT_EQ(peer_->reads, expected) << cut;
    EXPECT_TRUE(peer_->disconnects.empty());
    socket->abort();
  }
}

TEST_F(AsyncSocketTest, ManyBufferedLinesAreReadWithoutDeepRecursion) {
  // A delegate that asks for the next line from inside each read event, with thousands of
  // lines already buffered.
  TestConnection client(port_);
  auto socket = acceptOne(client);
  peer_->onRead = [](AsyncSocket& s, const std::string&, long) { s.readDataToData("\r\n", 5s, 8190, 1); };
  const int lines = 20000;
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += "\r\n";
  ASSERT_TRUE(client.send(bytes));
  socket->readDataToData("\r\n", 5s, 8190, 1);
  ASSERT_TRUE(peer_->waitUntil([&] { return peer_->reads.size() == static_cast<std::size_t>(lines); }));
  socket->abort();
}

TEST_F(AsyncSocketTest, DelimiterNotWithinTheMaximumClosesWithAnError) {
  TestConnection client(port_);
  auto socket = acceptOne(client);
  socket->readDataToData("\r\n", 5s, 10, 1);
  ASSERT_TRUE(client.send("0123456789\r\n"));  // the delimiter ends at byte 12
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_EQ(peer_->disconnects.front(), make_error_code(AsyncSocketError::readMaxedOut));
  EXPECT_TRUE(peer_->reads.empty());
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(AsyncSocketTest, DelimiterAtTheMaximumIsDelivered) {
  TestConnection client(port_);
  auto socket = acceptOne(client);
  socket->readDataToData("\r\n", 5s, 10, 1);
  ASSERT_TRUE(client.send("01234567\r\n"));
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->reads.empty(); }));
  EXPECT_EQ(peer_->reads.front().second, "01234567\r\n");
  socket->abort();
}

TEST_F(AsyncSocketTest, ReadTimeOutClosesWithAnErrorAndNoData) {
  TestConnection client(port_);
  auto socket = acceptOne(client);
  socket->readDataToData("\r\n", 100ms, 8190, 1);
  ASSERT_TRUE(client.send("no end of line"));
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_EQ(peer_->disconnects, std::vector<std::error_code>{make_error_code(AsyncSocketError::readTimeout)});
  EXPECT_TRUE(peer_->reads.empty());
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(AsyncSocketTest, WriteCompletesWithItsTagAndDisconnectIsReportedOnce) {
  TestConnection client(port_);
  auto socket = acceptOne(client);
  peer_->onWrite = [](AsyncSocket& s, long tag) {
    if (tag == 3) s.disconnect();
  };
  socket->writeData("first ", 5s, 7);
  socket->writeData("second", 5s, 3);
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "first second");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_EQ(peer_->writes, (std::vector<long>{7, 3}));
  EXPECT_EQ(peer_->disconnects, std::vector<std::error_code>{std::error_code()});
  EXPECT_FALSE(socket->isConnected());
  // Further closes and operations change nothing.
  socket->disconnect();
  socket->abort();
  socket->writeData("late", 5s, 9);
  socket->readDataToLength(1, 5s, 9);
  // Let what those calls queued run, twice over, before looking again.
  socket->queue().sync([] {});
  socket->queue().sync([] {});
  EXPECT_EQ(peer_->disconnects.size(), 1u);
  EXPECT_EQ(peer_->writes.size(), 2u);
}

TEST_F(AsyncSocketTest, AnswerSurvivesAPeerThatKeepsSending) {
  // The peer sent more than was read: the orderly close still lets it read the answer.
  TestConnection client(port_);
  auto socket = acceptOne(client);
  peer_->onRead = [](AsyncSocket& s, const std::string&, long) { s.writeData("answer", 5s, 3); };
  peer_->onWrite = [](AsyncSocket& s, long) { s.disconnect(); };
  socket->readDataToData("\r\n", 5s, 100, 1);
  ASSERT_TRUE(client.send("line\r\n" + std::string(100000, 'x')));
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "answer");
  EXPECT_TRUE(closed);
}

TEST_F(AsyncSocketTest, APeerWithNothingMoreToSayIsClosedWithoutLingering) {
  // Everything the peer sent was read: the socket is closed with the answer rather than kept
  // open to read on, so bytes the peer sends after the end are refused with a reset.
  TestConnection client(port_);
  auto socket = acceptOne(client);
  peer_->onRead = [](AsyncSocket& s, const std::string&, long) { s.writeData("answer", 5s, 3); };
  peer_->onWrite = [](AsyncSocket& s, long) { s.disconnect(); };
  socket->readDataToData("\r\n", 5s, 100, 1);
  ASSERT_TRUE(client.send("line\r\n"));
  bool closed = false;
  EXPECT_EQ(client.readToEnd(&closed), "answer");
  EXPECT_TRUE(closed);
  // Well within the second an orderly close would spend reading.
  EXPECT_TRUE(client.sendIsAnsweredWithReset("late", 500ms));
}

TEST_F(AsyncSocketTest, AWriteLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  // Far more than the loopback buffers hold: part goes at once, the rest as the peer reads.
  // A shared body and an owned one, each after its head, in the order they were queued.
  TestConnection client(port_);
  auto socket = acceptOne(client);
  std::string pattern(6 << 20, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  auto shared = std::make_shared<const std::string>(pattern);
  peer_->onWrite = [](AsyncSocket& s, long tag) {
    if (tag == 3) s.disconnect();
  };
  socket->writeData("head one|", shared, 10s, 2);
  socket->writeData("head two|", pattern.substr(0, 100000), 10s, 3);
  bool closed = false;
  const std::string received = client.readToEnd(&closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(received.size(), 2 * 9 + pattern.size() + 100000);
  EXPECT_TRUE(received == "head one|" + pattern + "head two|" + pattern.substr(0, 100000));
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_EQ(peer_->writes, (std::vector<long>{2, 3}));
  EXPECT_EQ(peer_->disconnects, std::vector<std::error_code>{std::error_code()});
  EXPECT_EQ(shared.use_count(), 1) << "the socket still holds the shared body";
}

TEST_F(AsyncSocketTest, PeerClosingIsReportedWithAnError) {
  auto client = std::make_unique<TestConnection>(port_);
  auto socket = acceptOne(*client);
  socket->readDataToLength(10, 5s, 2);
  ASSERT_TRUE(client->send("short"));
  client.reset();
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_TRUE(peer_->disconnects.front());
  EXPECT_TRUE(peer_->reads.empty());
}

TEST_F(AsyncSocketTest, WriteTimeOutClosesWithAnError) {
  // A peer that reads nothing: 64 MiB cannot all go into the loopback buffers.
  TestConnection client(port_);
  auto socket = acceptOne(client);
  socket->writeData(std::string(64 << 20, 'x'), 200ms, 3);
  ASSERT_TRUE(peer_->waitUntil([&] { return !peer_->disconnects.empty(); }));
  EXPECT_EQ(peer_->disconnects.front(), make_error_code(AsyncSocketError::writeTimeout));
  EXPECT_TRUE(peer_->writes.empty());
}

TEST_F(AsyncSocketTest, StoppedListenerFreesItsPort) {
  listener_->abort();
  ASSERT_TRUE(listening_->waitUntil([&] { return !listening_->disconnects.empty(); }));
  auto again = AsyncSocket::create(listening_, SerialQueue());
  std::string error;
  EXPECT_TRUE(again->acceptOnPort(port_, &error)) << error;
  again->abort();
}

}  // namespace
}  // namespace zirido
