// The line-protocol driver against `router-sim line`, found the way the program finds it: an
// entry in the application delegate's list of discovered servers, resolved to loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace zirido {
namespace {

using test::LoopThread;
using test::MatrixChangedRecorder;
using test::SimProcess;

const std::string kServerName = "Studio Router";

class SharedRouterDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    settingsFile_ = std::filesystem::path(::testing::TempDir()) /
                    ("shared-router-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(settingsFile_);
    settings_ = std::make_unique<SettingsStore>(settingsFile_, center_);
    delegate_ = std::make_unique<ApplicationDelegate>(*settings_, center_);
    driver_ = std::make_shared<TCPMatrixZiridoer>(loop_.loop(), delegate_.get(), center_);
    recorder_ = std::make_unique<MatrixChangedRecorder>(center_, driver_.get());
  }

  void TearDown() override {
    loop_.call([&] {
      driver_->closePort();
      driver_.reset();
    });
    loop_.call([&] { delegate_.reset(); });
    settings_.reset();
    std::filesystem::remove(settingsFile_);
  }

  DiscoveredService service(const std::string& name) { return {name, "_matrixswitcher._tcp", "local"}; }

  // The server as discovery reports it: found, then resolved to 127.0.0.1 and `port`.
  void discover(const std::string& name, std::uint16_t port) {
    loop_.call([&] {
      delegate_->serviceFound(service(name));
      ResolveResult result;
      result.resolved = true;
      result.port = port;
      result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", port, 0}};
      delegate_->serviceResolved(service(name), result);
    });
  }

  bool open(const std::string& name = kServerName) {
    bool opened = false;
    loop_.call([&] { opened = driver_->openPort(name); });
    return opened;
  }

  // Opens the driver on the simulator and waits for the connection.
  void connectTo(SimProcess& sim) {
    sim_ = &sim;
    ASSERT_NE(sim.port(), 0);
    discover(kServerName, sim.port());
    ASSERT_TRUE(open());
    // The connection is announced just after the driver says it is connected: wait for that
    // announcement too, so that a test's count of announcements starts after it.
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->isConnected() && recorder_->count() >= 1; }));
    ASSERT_TRUE(sim.waitForLine("client 1 connected"));
  }

  // Everything the driver wrote, escaped, as the simulator read it.
  static std::string sentBytes(const SimProcess& sim) {
    std::string all;
    for (const auto& line : sim.lines()) {
      if (line.rfind("client 1 bytes: ", 0) == 0) all += line.substr(16);
    }
    return all;
  }

  // The commands and replies in the order the simulator saw them.
  static std::vector<std::string> exchange(const SimProcess& sim) {
    std::vector<std::string> out;
    for (const auto& line : sim.lines()) {
      if (line.rfind("client 1 command: ", 0) == 0 || line.rfind("client 1 reply: ", 0) == 0) out.push_back(line.substr(9));
    }
    return out;
  }

  // Waits for the refresh to end. One that should have ended but goes on shows as a wire with
  // nothing more on it: once the simulator has seen nothing new for longer than the driver
  // waits for a reply and its tick, no end will come, and the test fails then rather than at
  // the end of its patience.
  bool refreshDone() {
    using Clock = std::chrono::steady_clock;
    const auto quietLimit = test::patience(TCPMatrixZiridoer::kReplyTimeout * 2 + TCPMatrixZiridoer::kTickInterval * 5);
    const auto deadline = Clock::now() + test::kPatience;
    std::size_t lines = sim_ ? sim_->lines().size() : 0;
    auto lastNews = Clock::now();
    while (driver_->isRefreshing()) {
      const auto now = Clock::now();
      if (now > deadline) return false;
      if (sim_) {
        const std::size_t seen = sim_->lines().size();
        if (seen != lines) {
          lines = seen;
          lastNews = now;
        } else if (now - lastNews > quietLimit) {
          return !driver_->isRefreshing();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Console lines that begin with `prefix`.
  std::size_t consoleLines(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : console_.lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::size_t buffered() {
    std::size_t n = 0;
    loop_.call([&] { n = driver_->bufferedByteCount(); });
    return n;
  }

  ConsoleLog::Capture console_;
  NotificationCenter center_;
  LoopThread loop_;
  std::filesystem::path settingsFile_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<TCPMatrixZiridoer> driver_;
  std::unique_ptr<MatrixChangedRecorder> recorder_;
  const SimProcess* sim_ = nullptr;  // the simulator given to connectTo(), alive for the test body
};

TEST_F(SharedRouterDriverTest, SwitchGoesOutAsItsExactBytesAndShowsAtOnce) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "8", "--late-ms", "300"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  const int before = recorder_->count();
  ASSERT_TRUE(driver_->ziridoOutput(3, 7));
  // Applied and announced before any reply: the simulator answers 300 ms later.
  EXPECT_EQ(driver_->outputState(3), 7);
  EXPECT_EQ(recorder_->count(), before + 1);
  ASSERT_TRUE(sim.waitForLine("client 1 reply: OK\\r\\n"));
  EXPECT_EQ(sentBytes(sim), "SET 3 7\\n\\r");
  ASSERT_TRUE(sim.waitForLine("routing 3 7"));
  ASSERT_TRUE(test::eventually([&] { return consoleLines("Command 'SET 3 7' has been sent in ") == 1; }));
}

TEST_F(SharedRouterDriverTest, RefreshAsksTheSizeThenEveryOutputOneAfterAnother) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "2", "--outputs", "3"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  const int before = recorder_->count();
  driver_->refresh();
  ASSERT_TRUE(refreshDone());
  // The simulator's transcript can lag behind what the driver has read.
  ASSERT_TRUE(sim.waitForLine("client 1 reply: 3 0"));
  EXPECT_EQ(sentBytes(sim), "MATRIXSIZE\\n\\rGET 0\\n\\rGET 1\\n\\rGET 2\\n\\r");
  // Each command only after the reply to the one before.
  const std::vector<std::string> want = {"command: MATRIXSIZE", "reply: 2x3\\r\\n", "command: GET 0", "reply: 1 0\\r\\n",
                                         "command: GET 1",      "reply: 2 1\\r\\n", "command: GET 2", "reply: 3 0\\r\\n"};
  EXPECT_EQ(exchange(sim), want);
  EXPECT_EQ(driver_->numberOfInputs(), 2);
  EXPECT_EQ(driver_->numberOfOutputs(), 3);
  EXPECT_EQ(driver_->outputState(0), 0);
  EXPECT_EQ(driver_->outputState(1), 1);
  EXPECT_EQ(driver_->outputState(2), 0);
  // The new size, and the routing once the refresh has read it all.
  EXPECT_EQ(recorder_->count(), before + 2);
}

TEST_F(SharedRouterDriverTest, AnUnchangedSizeAnnouncesNothingButStillReadsEveryOutput) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "8"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(refreshDone());
  ASSERT_TRUE(sim.waitForLine("client 1 reply: 8 7\\r\\n"));
  ASSERT_EQ(sim.countLines("client 1 command: GET "), 8u);
  const int before = recorder_->count();
  driver_->refresh();
  ASSERT_TRUE(test::eventually([&] { return sim.countLines("client 1 reply: 8 7") == 2; }));
  ASSERT_TRUE(refreshDone());
  EXPECT_EQ(sim.countLines("client 1 command: MATRIXSIZE"), 2u);
  EXPECT_EQ(sim.countLines("client 1 command: GET "), 16u);
  // Only the end of the refresh is announced: 16x8 again changes nothing.
  EXPECT_EQ(recorder_->count(), before + 1);
}

TEST_F(SharedRouterDriverTest, AnEmptyRouterEndsTheRefreshWithoutAnyGet) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "0", "--outputs", "0"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(sim.waitForLine("client 1 reply: 0x0"));
  ASSERT_TRUE(refreshDone());
  // The refresh is over: the next one asks again.
  driver_->refresh();
  ASSERT_TRUE(test::eventually([&] { return sim.countLines("client 1 reply: 0x0") == 2; }));
  ASSERT_TRUE(refreshDone());
  EXPECT_EQ(sim.countLines("client 1 command: GET"), 0u);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
}

TEST_F(SharedRouterDriverTest, TwoRefreshesInARowAskTheSizeOnce) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "4", "--outputs", "2"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  loop_.call([&] {
    driver_->refresh();
    driver_->refresh();
  });
  ASSERT_TRUE(refreshDone());
  ASSERT_TRUE(sim.waitForLine("client 1 reply: 2 1"));
  EXPECT_EQ(sentBytes(sim), "MATRIXSIZE\\n\\rGET 0\\n\\rGET 1\\n\\r");
}

TEST_F(SharedRouterDriverTest, AReplyInTwoPiecesIsTakenAsTwoReplies) {
  // "16x8\r\n" comes as "16x" and, 300 ms later, "8\r\n".
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "8", "--split"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(refreshDone());
  // The first piece alone: 16 inputs and no outputs, so no GET.
  EXPECT_EQ(driver_->numberOfInputs(), 16);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  // The second piece waits and becomes the start of the next reply.
  ASSERT_TRUE(test::eventually([&] { return buffered() == 3; }));
  driver_->refresh();
  // "8\r\n" + "16x": 8 inputs and no outputs.
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->numberOfInputs() == 8; }));
  ASSERT_TRUE(refreshDone());
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  EXPECT_EQ(sim.countLines("client 1 command: GET"), 0u);
}

TEST_F(SharedRouterDriverTest, ASilentServerIsGivenUpAfterASecondAndTheQueueMovesOn) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--silent"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  // Asked on the main loop, the switch is queued without waiting for the server's answer.
  loop_.call([&] { ASSERT_TRUE(driver_->ziridoOutput(1, 2)); });
  ASSERT_TRUE(sim.waitForLine("client 1 command: MATRIXSIZE"));
  ASSERT_TRUE(test::eventually([&] { return console_.contains("Resetting communication"); }));
  // The switch waited for the reset and then went out.
  ASSERT_TRUE(sim.waitForLine("client 1 command: SET 1 2"));
  EXPECT_EQ(sentBytes(sim).rfind("MATRIXSIZE\\n\\rSET 1 2\\n\\r", 0), 0u);
  // The refresh whose reply never came is over; the next one starts again.
  ASSERT_TRUE(test::eventually([&] { return console_.count("Resetting communication") >= 2; }));
  driver_->refresh();
  ASSERT_TRUE(test::eventually([&] { return sim.countLines("client 1 command: MATRIXSIZE") == 2; }));
  EXPECT_TRUE(driver_->isConnected());
}

TEST_F(SharedRouterDriverTest, AReplyAfterTheResetIsKeptForTheNextReply) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "8", "--late-ms", "1600"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(test::eventually([&] { return console_.contains("Resetting communication"); }));
  // "16x8\r\n" arrives while nothing is awaited: kept, not applied.
  ASSERT_TRUE(test::eventually([&] { return buffered() == 6; }));
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  EXPECT_FALSE(driver_->isRefreshing());
}

TEST_F(SharedRouterDriverTest, GarbageIsIgnoredAndEndsTheRefresh) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--garbage"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(sim.waitForLine("client 1 reply: "));
  ASSERT_TRUE(refreshDone());
  EXPECT_EQ(consoleLines("Ignoring 17 bytes from the router-sharing server that are not UTF-8 text"), 1u);
  EXPECT_EQ(driver_->numberOfOutputs(), 0);
  driver_->refresh();
  ASSERT_TRUE(test::eventually([&] { return sim.countLines("client 1 command: MATRIXSIZE") == 2; }));
}

TEST_F(SharedRouterDriverTest, ARoutingOfAnOutputNoRouterHasIsSkippedAndTheRefreshGoesOn) {
  for (const std::string reply : {"1025 3", "0 3", "hello world"}) {
    SCOPED_TRACE(reply);
    SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "4", "--outputs", "2", "--get-reply", reply});
    ASSERT_NO_FATAL_FAILURE(connectTo(sim));
    const std::size_t ignoredBefore = consoleLines("Ignoring the routing of output ");
    driver_->refresh();
    ASSERT_TRUE(refreshDone());
    ASSERT_TRUE(test::eventually([&] { return sim.countLines("client 1 reply: ") == 3; }));
    EXPECT_EQ(sim.countLines("client 1 command: GET "), 2u);
    // Each of the two answers is named as skipped, not taken for some other output.
    EXPECT_EQ(consoleLines("Ignoring the routing of output ") - ignoredBefore, 2u);
    for (std::int32_t o = 0; o < kMaxPorts; ++o) ASSERT_EQ(driver_->outputState(o), 0) << o;
    loop_.call([&] { driver_->closePort(); });
    loop_.call([&] { delegate_->serviceRemoved(service(kServerName)); });
  }
}

TEST_F(SharedRouterDriverTest, BytesThatAnswerNothingAreCappedAndSaidOnce) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--flood", "300000"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  const std::string said = "The router-sharing server sent more than 65536 bytes that answer nothing; dropping them";
  ASSERT_TRUE(test::eventually([&] { return console_.contains(said); }));
  EXPECT_LE(buffered(), TCPMatrixZiridoer::kMaxBufferedBytes);
  EXPECT_EQ(console_.count(said), 1u);
  EXPECT_TRUE(driver_->isConnected());
}

TEST_F(SharedRouterDriverTest, AServerThatHangsUpLeavesTheDriverClosedAndSaysSoOnce) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--drop-after", "1"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  const int before = recorder_->count();
  // Asked on the main loop, the switch is shown without waiting for the server's answer.
  loop_.call([&] { ASSERT_TRUE(driver_->ziridoOutput(0, 1)); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return !driver_->isConnected(); }));
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_GE(recorder_->count(), before + 2);  // the switch, then the loss
  loop_.call([] {});
  EXPECT_EQ(consoleLines("The router-sharing server 'Studio Router' closed the connection") +
                consoleLines("Lost the connection to the router-sharing server 'Studio Router'"),
            1u);
  // Nothing can reach the router now, and nothing pretends otherwise.
  EXPECT_FALSE(driver_->ziridoOutput(0, 2));
  EXPECT_EQ(driver_->outputState(0), 1);
}

TEST_F(SharedRouterDriverTest, NoServerOfThatNameOrNobodyListeningLeavesItClosed) {
  EXPECT_FALSE(open("Nobody"));
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_TRUE(console_.contains("No router-sharing server named 'Nobody' has been found"));
  EXPECT_FALSE(driver_->ziridoOutput(0, 1));

  discover(kServerName, test::unusedLoopbackPort());
  ASSERT_TRUE(open());
  ASSERT_TRUE(recorder_->waitUntil([&] { return !driver_->isOpen(); }));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(consoleLines("Cannot connect to the router-sharing server 'Studio Router': "), 1u);
}

TEST_F(SharedRouterDriverTest, AServerNotYetResolvedIsConnectedOnceItIs) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "3", "--outputs", "2"});
  loop_.call([&] { delegate_->serviceFound(service(kServerName)); });
  ASSERT_TRUE(open());
  driver_->refresh();
  EXPECT_FALSE(driver_->isConnected());
  discover(kServerName, sim.port());
  ASSERT_TRUE(refreshDone());
  EXPECT_EQ(driver_->numberOfOutputs(), 2);
}

TEST_F(SharedRouterDriverTest, TheDriverIsAClientOfItsServerWhileOpen) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  std::shared_ptr<ServerInfo> entry;
  loop_.call([&] { entry = delegate_->serversArray().at(0); });
  loop_.call([&] { EXPECT_TRUE(entry->isInUse()); });
  EXPECT_TRUE(console_.contains("A new client has registered: TCPMatrixZiridoer for 'Studio Router'"));
  // The service disappears while in use: the entry stays, absent.
  loop_.call([&] { delegate_->serviceRemoved(service(kServerName)); });
  loop_.call([&] {
    ASSERT_EQ(delegate_->serversArray().size(), 1u);
    EXPECT_FALSE(entry->isPresent());
  });
  driver_->closePort();
  loop_.call([&] { EXPECT_FALSE(entry->isInUse()); });
  EXPECT_TRUE(console_.contains("A client has unregistered: TCPMatrixZiridoer for 'Studio Router'"));
  EXPECT_FALSE(driver_->isOpen());
  ASSERT_TRUE(sim.waitForLine("client 1 disconnected"));
}

// A SET answered anything but OK, or not at all, is not made: the table goes back to the
// router's input, "Matrix Changed" is posted and one console line names the command and the
// server's word. Asked on another thread the switch waits for that answer and is false; asked
// on the main loop it is shown at once and goes back when the answer comes.
TEST_F(SharedRouterDriverTest, ASwitchTheServerRefusesOrLeavesUnansweredGoesBack) {
  struct Case {
    std::string failReply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"FAILED", "The router-sharing server refused 'SET 2 9': FAILED"},
      {"INCORRECT", "The router-sharing server refused 'SET 2 9': INCORRECT ARGUMENT"},
      {"none", "The router-sharing server did not answer 'SET 2 9'"},
  };
  for (const auto& c : cases) {
    for (const bool onLoop : {false, true}) {
      SCOPED_TRACE(c.failReply + (onLoop ? " from the main loop" : " from another thread"));
      console_.clear();
      SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "6", "--fail-outputs",
                      "2,4", "--fail-reply", c.failReply});
      ASSERT_NO_FATAL_FAILURE(connectTo(sim));
      driver_->refresh();
      ASSERT_TRUE(refreshDone());
      ASSERT_EQ(driver_->outputState(2), 2);
      const int before = recorder_->count();
      if (onLoop) {
        loop_.call([&] {
          EXPECT_TRUE(driver_->ziridoOutput(2, 9));
          EXPECT_EQ(driver_->outputState(2), 9);
        });
        ASSERT_TRUE(test::eventually([&] { return console_.contains(c.line); }));
      } else {
        EXPECT_FALSE(driver_->ziridoOutput(2, 9));
        EXPECT_TRUE(console_.contains(c.line));
      }
      EXPECT_EQ(driver_->outputState(2), 2);
      ASSERT_TRUE(recorder_->waitUntil([&] { return recorder_->count() >= before + 2; }));
      EXPECT_EQ(console_.count(c.line), 1u);
      // The simulator's line for what it read may come a moment after its reply was taken.
      EXPECT_TRUE(test::eventually([&] { return sentBytes(sim).find("SET 2 9\\n\\r") != std::string::npos; }));
      EXPECT_EQ(sim.countLines("routing "), 0u);
      // An output the server takes still switches, and truthfully says so.
      EXPECT_TRUE(driver_->ziridoOutput(3, 7));
      EXPECT_EQ(driver_->outputState(3), 7);
      ASSERT_TRUE(sim.waitForLine("routing 3 7"));
      EXPECT_TRUE(driver_->isConnected());
      loop_.call([&] { driver_->closePort(); });
      loop_.call([&] { delegate_->serviceRemoved(service(kServerName)); });
    }
  }
}

// A switch whose caller stopped waiting before the server answered it was reported as failed:
// it is not sent any more when its turn comes, and the table goes back.
TEST_F(SharedRouterDriverTest, ASwitchGivenUpBeforeItsTurnIsNeverSent) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--silent"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  // Three commands ahead, each given up on after the reply time-out: far past the wait.
  loop_.call([&] {
    driver_->refresh();
    ASSERT_TRUE(driver_->ziridoOutput(1, 2));
    ASSERT_TRUE(driver_->ziridoOutput(2, 3));
  });
  const std::int32_t before = driver_->outputState(5);
  EXPECT_FALSE(driver_->ziridoOutput(5, 1));
  const std::string skipped = "Not sending 'SET 5 1': the switch was given up before its turn";
  ASSERT_TRUE(test::eventually([&] { return console_.contains(skipped); }));
  EXPECT_EQ(driver_->outputState(5), before);
  // What follows still goes out, and the given-up switch never went before it.
  loop_.call([&] { ASSERT_TRUE(driver_->ziridoOutput(4, 4)); });
  ASSERT_TRUE(sim.waitForLine("client 1 command: SET 4 4"));
  EXPECT_EQ(sentBytes(sim), "MATRIXSIZE\\n\\rSET 1 2\\n\\rSET 2 3\\n\\rSET 4 4\\n\\r");
}

TEST_F(SharedRouterDriverTest, SwitchesFromManyThreadsAllReachTheServer) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "16"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(driver_->ziridoOutput(t * 4 + k, t + k));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(test::eventually([&] { return sim.countLines("routing ") == 16; }));
  for (int o = 0; o < 16; ++o) EXPECT_EQ(driver_->outputState(o), o / 4 + o % 4) << o;
}

TEST(SharedRouterRegistration, MethodOneMakesTheLineProtocolDriver) {
  DriverRegistry registry;
  registerSharedRouterDriver(registry);
  ASSERT_TRUE(registry.has(ConnectionMethod::sharedRouter));
  RunLoop loop;
  NotificationCenter center;
  SettingsStore settings(std::filesystem::path(::testing::TempDir()) / "unused.json", center);
  auto driver = registry.create(ConnectionMethod::sharedRouter, DriverContext{loop, center, settings, nullptr});
  ASSERT_TRUE(dynamic_cast<TCPMatrixZiridoer*>(driver.get()));
  EXPECT_FALSE(registry.has(ConnectionMethod::kumo));
}

}  // namespace
}  // namespace zirido
