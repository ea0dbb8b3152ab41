// The Videohub driver over loopback TCP, against `router-sim videohub` and, for bytes that
// no well-behaved router sends, against a scripted peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/error.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/DriverRegistry.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace zirido {
namespace {

using test::LoopThread;
using test::MatrixChangedRecorder;
using test::ScriptedPeer;
using test::SimProcess;
using namespace std::chrono_literals;

std::vector<std::string> simArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The simulator's line for a block that client `client` sent.
std::string simBlockLine(int client, const std::string& block) {
  std::string shown;
  for (char c : block) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "client " + std::to_string(client) + " block (" + std::to_string(block.size()) + " bytes): " + shown;
}

// One driver on its own main loop and notification centre, as the router controller holds it.
class VideohubDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  void TearDown() override {
    recorder_.reset();
    // Dropped on the loop, as the controller does.
    loop_.call([&] { driver_.reset(); });
  }

  std::shared_ptr<VideohubMatrixZiridoer> makeDriver() {
    driver_ = std::make_shared<VideohubMatrixZiridoer>(loop_.loop(), center_);
    recorder_ = std::make_unique<MatrixChangedRecorder>(center_, driver_.get());
    return driver_;
  }

  void open(const std::string& address) {
    loop_.call([&] { EXPECT_TRUE(driver_->openPortWithIPAddress(address)); });
  }

  std::size_t countStartingWith(const std::string& prefix) const {
    const auto lines = console_.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  bool waitForConsole(const std::string& prefix) {
    return test::eventually([&] { return countStartingWith(prefix) > 0; });
  }

  ConsoleLog::Capture console_;
  NotificationCenter center_;
  LoopThread loop_;
  std::shared_ptr<VideohubMatrixZiridoer> driver_;
  std::unique_ptr<MatrixChangedRecorder> recorder_;
};

TEST_F(VideohubDriverTest, FreshDriverReportsNothing) {
  auto driver = makeDriver();
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(driver->numberOfInputs(), 0);
  EXPECT_EQ(driver->numberOfOutputs(), 0);
  EXPECT_EQ(driver->numberOfMonitoringOutputs(), 0);
  for (std::int32_t o = 0; o < kMaxPorts; ++o) {
    ASSERT_EQ(driver->outputState(o), -1) << o;
    ASSERT_EQ(driver->monitoringOutputState(o), -1) << o;
  }
  EXPECT_FALSE(driver->inputLabelAtIndex(0));
  EXPECT_FALSE(driver->outputLabelAtIndex(1023));
  EXPECT_FALSE(driver->inputLabelAtIndex(-1));
  EXPECT_FALSE(driver->outputLabelAtIndex(1024));
  EXPECT_TRUE(driver->supportsOpenWithIPAddress());
}

TEST_F(VideohubDriverTest, RegisteredForMethodsTwoAndFour) {
  DriverRegistry registry;
  registerVideohubDriver(registry);
  SettingsStore settings(::testing::TempDir() + "videohub-registry-settings.json", center_);
  const DriverContext context{loop_.loop(), center_, settings};
  for (auto method : {ConnectionMethod::videohubByName, ConnectionMethod::videohubAtAddress}) {
    auto driver = registry.create(method, context);
    ASSERT_TRUE(driver) << toValue(method);
    EXPECT_NE(dynamic_cast<VideohubMatrixZiridoer*>(driver.get()), nullptr) << toValue(method);
    EXPECT_TRUE(driver->supportsOpenWithIPAddress());
  }
  for (auto method : {ConnectionMethod::serialPlugin, ConnectionMethod::sharedRouter, ConnectionMethod::kumo}) {
    auto other = registry.create(method, context);
    EXPECT_EQ(dynamic_cast<VideohubMatrixZiridoer*>(other.get()), nullptr) << toValue(method);
  }
}

// The dump of a 40 x 40 router, from the simulator.
TEST_F(VideohubDriverTest, DumpInOneBurstUpdatesEverythingAndPostsOnce) {
  SimProcess sim(simArgs({"--inputs", "40", "--outputs", "40", "--input-labels", "Camera 1,Camera 2,-,,VT 1"}));
  ASSERT_NE(sim.port(), 0);
  auto driver = makeDriver();
  // What the first notification sees must already be the whole router.
  struct Seen {
    std::int32_t inputs, outputs, routed;
    bool connected;
    std::optional<std::string> label0;
  };
  // Owned by the hook as well: a notification may still be on its way when the test ends.
  struct Record {
    std::mutex mutex;
    std::vector<Seen> seen;
  };
  auto record = std::make_shared<Record>();
  recorder_->onEach([record, raw = driver.get()] {
    std::int32_t routed = 0;
    for (std::int32_t o = 0; o < 40; ++o) routed += raw->outputState(o) == o % 40 ? 1 : 0;
    std::lock_guard lock(record->mutex);
    record->seen.push_back(
        {raw->numberOfInputs(), raw->numberOfOutputs(), routed, raw->isConnected(), raw->inputLabelAtIndex(0)});
  });
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  {
    std::lock_guard lock(record->mutex);
    ASSERT_GE(record->seen.size(), 1u);
    const Seen& first = record->seen[0];
    EXPECT_EQ(first.inputs, 40);
    EXPECT_EQ(first.outputs, 40);
    EXPECT_EQ(first.routed, 40);
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.label0, "Camera 1");
  }
  EXPECT_EQ(console_.count("Found Videohub with 40 x 40 (0)"), 1u);
  EXPECT_EQ(console_.count("Videohub NSStreamEventOpenCompleted"), 2u);
  EXPECT_EQ(driver->outputState(40), -1);
  EXPECT_EQ(driver->inputLabelAtIndex(1), "Camera 2");
  EXPECT_EQ(driver->inputLabelAtIndex(2), "-");
  EXPECT_EQ(driver->inputLabelAtIndex(3), "");
  EXPECT_EQ(driver->inputLabelAtIndex(4), "VT 1");
  EXPECT_EQ(driver->inputLabelAtIndex(5), "Input 6");
  EXPECT_EQ(driver->outputLabelAtIndex(39), "Output 40");
  EXPECT_FALSE(driver->inputLabelAtIndex(40));

  // A switch brings exactly one more burst (ACK and the pushed routing): had the dump posted
  // more than once, the count would be past 2 by the time the switch shows.
  loop_.call([&] { driver->ziridoOutput(5, 2); });
  ASSERT_TRUE(recorder_->waitForCount(2));
  EXPECT_EQ(driver->outputState(5), 2);
  EXPECT_EQ(recorder_->count(), 2);
  EXPECT_TRUE(console_.contains("Received answer from Videohub: ACK"));
  EXPECT_TRUE(console_.contains("Received block from Videohub: VIDEO OUTPUT ROUTING:\n5 2"));
}

TEST_F(VideohubDriverTest, SwitchWritesOneRoutingBlockOf27Bytes) {
  SimProcess sim(simArgs({"--inputs", "12", "--outputs", "12"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  loop_.call([&] { driver->ziridoOutput(5, 2); });
  const auto line = sim.waitForLine("client 1 block");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n5 2\\n\\n");
  // The table changes when the router pushes the routing back, not when the switch is sent.
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(5) == 2; }));
}

// Each answer belongs to the oldest block not yet answered: a NAK names the switch it refused
// (numbers from 1, as people count), an ACK names nothing.
TEST_F(VideohubDriverTest, RefusedSwitchIsNamedOnTheConsole) {
  SimProcess sim(simArgs({"--inputs", "12", "--outputs", "12", "--nak-all"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  const auto before = recorder_->count();
  loop_.call([&] {
    driver->ziridoOutput(5, 2);
    driver->ziridoOutput(0, 11);
  });
  ASSERT_TRUE(waitForConsole("Videohub refused the switch of output 1 to input 12"));
  EXPECT_EQ(countStartingWith("Videohub refused the switch of output 6 to input 3"), 1u);
  EXPECT_EQ(countStartingWith("Received answer from Videohub: NAK"), 2u);
  // Announced, so that what showed the requested input shows the router's again.
  EXPECT_GT(recorder_->count(), before);
  EXPECT_EQ(driver->outputState(5), 5);
}

// With two switches on their way, an ACK then a NAK: the NAK is the second switch's.
TEST_F(VideohubDriverTest, AnswersAreMatchedToTheOldestUnansweredBlock) {
  ScriptedPeer peer({
      {"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 12\nVideo outputs: 12\n\n"},
      {.bytes = "ACK\n\nNAK\n\n", .afterReceiving = "VIDEO OUTPUT ROUTING:\n0 11\n\n"},
  });
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  loop_.call([&] {
    driver->ziridoOutput(5, 2);
    driver->ziridoOutput(0, 11);
  });
  ASSERT_TRUE(waitForConsole("Videohub refused the switch of output"));
  EXPECT_EQ(countStartingWith("Videohub refused the switch of output 1 to input 12"), 1u);
  EXPECT_EQ(countStartingWith("Videohub refused the switch of output 6 to input 3"), 0u);
}

// A path that goes dead without a FIN or a reset: the quiet link is pinged, and the ping left
// unanswered ends it; a router that answers its pings keeps it.
TEST_F(VideohubDriverTest, SilenceIsALostLinkAndAnsweredPingsKeepTheLink) {
  struct Case {
    const char* name;
    std::vector<std::string> simOptions;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"silent after its first block", {"--silent-after", "1"}, true},
      {"answering", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--inputs", "4", "--outputs", "4"};
    args.insert(args.end(), c.simOptions.begin(), c.simOptions.end());
    SimProcess sim(simArgs(args));
    auto driver = makeDriver();
    driver->setLivenessBounds(100ms, 300ms);
    open(loopback(sim.port()));
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected() && driver->outputState(3) == 3; }));
    ASSERT_TRUE(sim.waitForLine("client 1 block (7 bytes): PING:\\n\\n"));
    if (c.lost) {
      ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isConnected(); }));
      EXPECT_FALSE(driver->isOpen());
      EXPECT_EQ(countStartingWith("Videohub did not answer within 300 ms; closing the connection"), 1u);
      EXPECT_EQ(driver->outputState(3), 3) << "the last known routing stays";
    } else {
      // Several rounds of the bound, each with its ping answered.
      ASSERT_TRUE(test::eventually([&] {
        const auto lines = sim.lines();
        return std::count(lines.begin(), lines.end(), "client 1 block (7 bytes): PING:\\n\\n") >= 3;
      }));
      EXPECT_TRUE(driver->isConnected());
      EXPECT_EQ(countStartingWith("Videohub did not answer"), 0u);
    }
    loop_.call([&] { driver->closePort(); });
    console_.clear();
  }
}

TEST_F(VideohubDriverTest, RefusedBlocksAreDescribed) {
  const std::pair<const char*, const char*> cases[] = {
      {"VIDEO OUTPUT ROUTING:\n5 2\n\n", "Videohub refused the switch of output 6 to input 3"},
      {"VIDEO MONITORING OUTPUT ROUTING:\n0 9\n\n", "Videohub refused the switch of monitoring output 1 to input 10"},
      {"VIDEO OUTPUT ROUTING:\n\n", "Videohub refused the block VIDEO OUTPUT ROUTING:"},
      {"PING:\n\n", "Videohub refused the block PING:"},
  };
  for (const auto& [block, line] : cases) EXPECT_EQ(describeRefusedBlock(block), line) << block;
}

TEST_F(VideohubDriverTest, SwitchFromOtherThreadsNeverInterleaves) {
  ScriptedPeer peer({{"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 100\nVideo outputs: 100\n\n"}});
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  // REST switches come from several HTTP connection threads at once.
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::multiset<std::string> expected;
  std::size_t totalBytes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kEach; ++k) {
      const std::string block =
          "VIDEO OUTPUT ROUTING:\n" + std::to_string(t * 10 + k % 10) + " " + std::to_string(k) + "\n\n";
      expected.insert(block);
      totalBytes += block.size();
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) driver->ziridoOutput(t * 10 + k % 10, k);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(peer.waitForReceived(totalBytes));
  const std::string received = peer.received();
  EXPECT_EQ(received.size(), totalBytes);
  std::multiset<std::string> blocks;
  // Each thread's switches arrive in the order it made them, whether written on its own
  // thread or by the loop.
  std::vector<int> lastInput(kThreads, -1);
  std::size_t start = 0;
  while (start < received.size()) {
    const auto end = received.find("\n\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string block = received.substr(start, end + 2 - start);
    blocks.insert(block);
    int output = 0;
    int input = 0;
    ASSERT_EQ(std::sscanf(block.c_str(), "VIDEO OUTPUT ROUTING:\n%d %d", &output, &input), 2) << block;
    EXPECT_GT(input, lastInput[static_cast<std::size_t>(output / 10)]) << block;
    lastInput[static_cast<std::size_t>(output / 10)] = input;
    start = end + 2;
  }
  EXPECT_EQ(blocks, expected);
}

TEST_F(VideohubDriverTest, MonitoringOutputsSwitchAndReadBack) {
  SimProcess sim(simArgs({"--inputs", "8", "--outputs", "8", "--monitoring", "2"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_EQ(driver->numberOfMonitoringOutputs(), 2);
  EXPECT_EQ(driver->monitoringOutputState(1), 1);
  EXPECT_EQ(driver->monitoringOutputLabelAtIndex(0), "Monitoring 1");
  EXPECT_EQ(console_.count("Found Videohub with 8 x 8 (2)"), 1u);
  loop_.call([&] { driver->ziridoMonitoringOutput(1, 6); });
  ASSERT_TRUE(sim.waitForLine(simBlockLine(1, "VIDEO MONITORING OUTPUT ROUTING:\n1 6\n\n")));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->monitoringOutputState(1) == 6; }));
  EXPECT_EQ(driver->outputState(1), 1);  // the main outputs are untouched
}

TEST_F(VideohubDriverTest, LabelsWithDollarTailsAndTrailingSpaces) {
  SimProcess sim(
      simArgs({"--inputs", "4", "--outputs", "4", "--output-labels", "Program,Preview ,Aux", "--dollar-suffix", "x"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_EQ(driver->outputLabelAtIndex(0), "Program");
  EXPECT_EQ(driver->outputLabelAtIndex(1), "Preview ");
  EXPECT_EQ(driver->outputLabelAtIndex(2), "Aux");
  EXPECT_EQ(driver->inputLabelAtIndex(0), "Input 1");
}

TEST_F(VideohubDriverTest, RoutingLineWithOneNumberClearsThatOutput) {
  SimProcess sim(simArgs({"--inputs", "8", "--outputs", "8", "--extra", "VIDEO OUTPUT ROUTING:\\n4\\n\\n"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_EQ(driver->outputState(3), 3);
  EXPECT_EQ(driver->outputState(4), -1);
  EXPECT_EQ(driver->outputState(5), 5);
}

TEST_F(VideohubDriverTest, DeviceNeedingAnUpdateIsNotConnected) {
  SimProcess sim(simArgs({"--needs-update"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_FALSE(driver->isConnected());
  EXPECT_TRUE(driver->isOpen());
  EXPECT_EQ(driver->numberOfInputs(), 0);
  EXPECT_EQ(driver->numberOfOutputs(), 0);
  EXPECT_EQ(countStartingWith("Found Videohub"), 0u);
  EXPECT_TRUE(
      console_.contains("Received block from Videohub: VIDEOHUB DEVICE:\nDevice present: needs_update\n"
                        "Model name: Blackmagic Smart Videohub (router-sim)\nFriendly name: router-sim\n"
                        "Unique ID: 7C2E0D0A5150"));
}

TEST_F(VideohubDriverTest, SecondRefreshDoesNothing) {
  SimProcess sim(simArgs({"--inputs", "4", "--outputs", "4"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  // The first refresh reconnects: the router sends its whole state again.
  loop_.call([&] { driver->refresh(); });
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
  ASSERT_TRUE(recorder_->waitForCount(2));
  EXPECT_EQ(console_.count("Found Videohub with 4 x 4 (0)"), 2u);
  // The second does nothing: the switch after it still goes over the second connection.
  loop_.call([&] {
    driver->refresh();
    driver->ziridoOutput(1, 3);
  });
  ASSERT_TRUE(sim.waitForLine("client 2 block (27 bytes): VIDEO OUTPUT ROUTING:\\n1 3\\n\\n"));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(1) == 3; }));
  EXPECT_EQ(sim.countLines("client 3"), 0u);
  EXPECT_EQ(sim.countLines("client 1 disconnected"), 1u);
  EXPECT_TRUE(driver->isOpen());
}

TEST_F(VideohubDriverTest, RefreshReconnectsEveryTimeTheLinkHasEnded) {
  SimProcess sim(simArgs({"--inputs", "4", "--outputs", "4", "--drop-after-dump"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  for (int client = 1; client <= 3; ++client) {
    SCOPED_TRACE(client);
    ASSERT_TRUE(sim.waitForLine("client " + std::to_string(client) + " dropped"));
    ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isOpen(); }));
    EXPECT_FALSE(driver->isConnected());
    EXPECT_EQ(console_.count("Found Videohub with 4 x 4 (0)"), static_cast<std::size_t>(client));
    loop_.call([&] { driver->refresh(); });
    ASSERT_TRUE(sim.waitForLine("client " + std::to_string(client + 1) + " connected"));
  }
}

TEST_F(VideohubDriverTest, RefreshLeavesALinkThatIsStillBeingMadeToFinish) {
  SimProcess sim(simArgs({"--inputs", "4", "--outputs", "4"}));
  auto driver = makeDriver();
  // As the router controller opens by name: open, then refresh at once.
  loop_.call([&] {
    driver->openPort(loopback(sim.port()));
    driver->refresh();
  });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected(); }));
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(2, 1)); });
  ASSERT_TRUE(sim.waitForLine("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 1\\n\\n"));
  EXPECT_EQ(sim.countLines("client 2"), 0u);
}

TEST_F(VideohubDriverTest, RouterSpeakingCrLfReadsAsWithLf) {
  SimProcess sim(simArgs(
      {"--inputs", "6", "--outputs", "6", "--crlf", "--output-labels", "Program,Preview", "--dollar-suffix", "x"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected(); }));
  EXPECT_EQ(console_.count("Found Videohub with 6 x 6 (0)"), 1u);
  EXPECT_EQ(driver->numberOfOutputs(), 6);
  for (std::int32_t o = 0; o < 6; ++o) EXPECT_EQ(driver->outputState(o), o) << o;
  EXPECT_EQ(driver->outputLabelAtIndex(0), "Program");
  EXPECT_EQ(driver->outputLabelAtIndex(1), "Preview");
  EXPECT_EQ(driver->inputLabelAtIndex(5), "Input 6");
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(4, 1)); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(4) == 1; }));
  EXPECT_TRUE(console_.contains("Received answer from Videohub: ACK"));
  EXPECT_TRUE(console_.contains("Received block from Videohub: VIDEO OUTPUT ROUTING:\n4 1"));
  for (const auto& line : console_.lines()) EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

// What a "Matrix Changed" of a 4 x 4 router showed.
struct AnnouncedState {
  std::int32_t outputs;
  std::vector<std::int64_t> routing;
  std::optional<std::string> label0;
  bool output1LockedByOther;
  bool operator==(const AnnouncedState&) const = default;
};

void PrintTo(const AnnouncedState& seen, std::ostream* out) {
  *out << seen.outputs << " outputs, routing " << ::testing::PrintToString(seen.routing) << ", input 1 "
       << ::testing::PrintToString(seen.label0) << (seen.output1LockedByOther ? ", output 2 locked" : "");
}

// What the router sent in one go is announced by one "Matrix Changed", as soon as it is read:
// with the end detection's bound set to an hour, a lone block or a burst after the dump (and
// a dump ended by END PRELUDE) is announced only if the driver does not wait for it. A dump
// cut inside a block by a pause longer than that bound is still announced whole. Each change
// after the dump is what the peer sends when the driver's switch of output 3 reaches it, and
// the driver sends that switch only once the announcement before has been seen: the list of
// announcements is exact, whatever the timing.
TEST_F(VideohubDriverTest, WhatTheRouterSentTogetherIsAnnouncedOnceAndWithoutWaiting) {
  using Step = ScriptedPeer::Step;
  using Seen = AnnouncedState;
  const std::string device = "VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\n";
  const std::string labels = "INPUT LABELS:\n0 Camera 1\n1 Camera 2\n2 Camera 3\n3 Camera 4\n\n";
  const std::string routing = "VIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n3 3\n\n";
  const std::string locks = "VIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 U\n\n";
  const std::string endPrelude = "END PRELUDE:\n\n";
  // The peer's answer to the driver's switch of output 3 to `input`.
  const auto on = [](int input, std::string bytes) {
    return Step{.bytes = std::move(bytes), .afterReceiving = "VIDEO OUTPUT ROUTING:\n3 " + std::to_string(input) + "\n\n"};
  };
  const Seen dump{4, {0, 1, 2, 3}, "Camera 1", false};
  struct Case {
    const char* name;
    std::chrono::milliseconds endDetection;
    std::vector<Step> script;
    std::vector<Seen> announced;
  };
  const std::vector<Case> cases = {
      {"lone blocks after a dump that ends with END PRELUDE",
       1h,
       {{device + labels + routing + locks + endPrelude},
        on(1, "VIDEO OUTPUT ROUTING:\n3 1\n\n"),
        on(2, "VIDEO OUTPUT ROUTING:\n3 2\n\n")},
       {dump, {4, {0, 1, 2, 1}, "Camera 1", false}, {4, {0, 1, 2, 2}, "Camera 1", false}}},
      {"a burst of three blocks in one write",
       1h,
       {{device + labels + routing + locks + endPrelude},
        on(1, "VIDEO OUTPUT ROUTING:\n3 1\n0 2\n\nINPUT LABELS:\n0 Studio\n\nVIDEO OUTPUT LOCKS:\n1 L\n\n"),
        on(2, "VIDEO OUTPUT ROUTING:\n3 2\n\n")},
       {dump, {4, {2, 1, 2, 1}, "Studio", true}, {4, {2, 1, 2, 2}, "Studio", true}}},
      {"a dump without END PRELUDE cut inside a block by a pause",
       VideohubMatrixZiridoer::kEndDetectionDelay,
       {{.bytes = device + labels + "VIDEO OUTPUT ROUTING:\n0 0\n1 1\n", .pauseAfter = 300ms},
        {"2 2\n3 3\n\n" + locks},
        on(1, "VIDEO OUTPUT ROUTING:\n3 1\n\n")},
       {dump, {4, {0, 1, 2, 1}, "Camera 1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto driver = makeDriver();
    driver->setEndDetectionDelay(c.endDetection);
    // The peer answers no switch: no ping and no missing answer may end the link meanwhile.
    driver->setLivenessBounds(1h, 1h);
    struct Record {
      std::mutex mutex;
      std::vector<Seen> seen;
    };
    auto record = std::make_shared<Record>();
    recorder_->onEach([record, raw = driver.get()] {
      Seen seen{raw->numberOfOutputs(), {}, raw->inputLabelAtIndex(0),
                raw->routerLock(1) == VideohubLockState::LockedByOther};
      for (std::int32_t o = 0; o < 4; ++o) seen.routing.push_back(raw->outputState(o));
      std::lock_guard lock(record->mutex);
      record->seen.push_back(std::move(seen));
    });
    open(loopback(peer.port()));
    ASSERT_TRUE(recorder_->waitForCount(1));
    for (int k = 1; k < static_cast<int>(c.announced.size()); ++k) {
      loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(3, k)); });
      ASSERT_TRUE(recorder_->waitForCount(k + 1)) << "announcement " << k + 1 << " never came";
    }
    {
      std::lock_guard lock(record->mutex);
      EXPECT_EQ(record->seen, c.announced);
    }
    loop_.call([&] { driver->closePort(); });
    recorder_.reset();
    driver.reset();
    loop_.call([&] { driver_.reset(); });
  }
}

TEST_F(VideohubDriverTest, BusyRouterIsFollowedWhileItPushes) {
  // Output 0 moves to the next input every 20 ms, 100 times.
  SimProcess sim(simArgs({"--inputs", "200", "--outputs", "4", "--push-every-ms", "20", "--push-count", "100"}));
  auto driver = makeDriver();
  struct Record {
    std::mutex mutex;
    std::vector<std::int32_t> seen;  // output 0 as each "Matrix Changed" shows it
  };
  auto record = std::make_shared<Record>();
  recorder_->onEach([record, raw = driver.get()] {
    std::lock_guard lock(record->mutex);
    record->seen.push_back(raw->outputState(0));
  });
  open(loopback(sim.port()));
  ASSERT_TRUE(sim.waitForLine("pushes done"));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(0) == 100; }));
  std::lock_guard lock(record->mutex);
  const auto& seen = record->seen;
  // The stream is followed as it runs, not only once it stops: announcements come with
  // the routing moving on, never going back.
  std::set<std::int32_t> during;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1]) << i;
    }
    if (seen[i] > 0 && seen[i] < 100) during.insert(seen[i]);
  }
  EXPECT_GE(during.size(), 5u) << ::testing::PrintToString(seen);
}

TEST_F(VideohubDriverTest, BlockCutByAPauseIsTakenWhole) {
  SimProcess sim(
      simArgs({"--inputs", "8", "--outputs", "8", "--cut-block", "VIDEO OUTPUT ROUTING", "--cut-pause-ms", "300"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(7) == 7; }));
  for (std::int32_t o = 0; o < 8; ++o) EXPECT_EQ(driver->outputState(o), o) << o;
  EXPECT_TRUE(
      console_.contains("Received block from Videohub: VIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7"));
  EXPECT_EQ(countStartingWith("Received answer"), 0u);
  // A pushed switch cut after its header arrives whole as well.
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(6, 2)); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(6) == 2; }));
  EXPECT_TRUE(console_.contains("Received block from Videohub: VIDEO OUTPUT ROUTING:\n6 2"));
  EXPECT_EQ(console_.count("Received answer from Videohub: ACK"), 1u);
  EXPECT_EQ(console_.count("Received answer from Videohub: 6 2"), 0u);
}

TEST_F(VideohubDriverTest, BlockWithoutItsBlankLineIsTakenOnceTheLineStaysQuiet) {
  ScriptedPeer peer(
      {{"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\nVIDEO OUTPUT "
        "ROUTING:\n2 3\n"}});
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(2) == 3; }));
  EXPECT_EQ(driver->numberOfOutputs(), 4);
  EXPECT_TRUE(driver->isConnected());
  EXPECT_TRUE(console_.contains("Received block from Videohub: VIDEO OUTPUT ROUTING:\n2 3\n"));
}

TEST_F(VideohubDriverTest, RouterDroppingTheConnectionClosesThePortAfterTheDumpIsRead) {
  SimProcess sim(simArgs({"--inputs", "6", "--outputs", "6", "--drop-after-dump"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(waitForConsole("Videohub NSStreamEventEndEncountered"));
  // The end of the stream may come before the quiet time is over; the dump is still parsed,
  // and the end is announced with it.
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(driver->numberOfOutputs(), 6);
  EXPECT_EQ(driver->outputState(5), 5);
  EXPECT_EQ(console_.count("Videohub NSStreamEventEndEncountered"), 1u);
  // A switch with no connection is refused, goes nowhere and breaks nothing.
  bool passed = true;
  loop_.call([&] { passed = driver->ziridoOutput(1, 1); });
  EXPECT_FALSE(passed);
  EXPECT_EQ(driver->outputState(1), 1);
  EXPECT_EQ(sim.countLines("client 1 block"), 0u);
}

TEST_F(VideohubDriverTest, ResetByTheRouterEndsTheLinkAndNoCommandWaitsForIt) {
  SimProcess sim(simArgs({"--inputs", "12", "--outputs", "12", "--reset-after", "2"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected(); }));
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(3, 9)); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(3) == 9; }));
  // The second block makes the router reset the connection without answering.
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(4, 10)); });
  ASSERT_TRUE(sim.waitForLine("client 1 reset"));
  ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isOpen(); }));
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 1u);
  // The routing stays as last reported.
  EXPECT_EQ(driver->outputState(3), 9);
  EXPECT_EQ(driver->outputState(4), 4);
  // Later switches are refused at once instead of piling up behind the dead socket.
  loop_.call([&] {
    for (int k = 0; k < 20000; ++k) EXPECT_FALSE(driver->ziridoOutput(k % 12, k % 12)) << k;
  });
  EXPECT_EQ(countStartingWith("Too many commands waiting"), 0u);

  // A refresh reconnects, and the router's new dump makes the driver whole again.
  loop_.call([&] { driver->refresh(); });
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected(); }));
  EXPECT_TRUE(driver->isOpen());
  EXPECT_EQ(driver->outputState(3), 9);
  loop_.call([&] { EXPECT_TRUE(driver->ziridoOutput(5, 0)); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(5) == 0; }));
}

TEST_F(VideohubDriverTest, RouterThatStopsReadingEndsTheLinkInsteadOfHoldingCommandsForEver) {
  // Switches made on the loop, and switches from other threads, which are written on the
  // spot while the link is idle: both must end the same way.
  for (const bool fromOtherThread : {false, true}) {
    SCOPED_TRACE(fromOtherThread ? "from another thread" : "on the loop");
    console_.clear();
    // A peer that takes the connection, says who it is, and never reads a byte.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int small = 4096;  // a small window fills soon
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    auto driver = makeDriver();
    driver->setWriteTimeout(200ms);
    open(loopback(ntohs(addr.sin_port)));
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string dump = "VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\n";
    ASSERT_EQ(::send(peer, dump.data(), dump.size(), MSG_NOSIGNAL), static_cast<ssize_t>(dump.size()));
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected(); }));
    // Switch on while the router takes nothing: once the socket's buffers are full, commands
    // are refused rather than queued without end, and the write that never finishes ends the
    // link.
    bool refused = false;
    for (int round = 0; round < 100000 && driver->isOpen(); ++round) {
      int refusedNow = 0;
      const auto switches = [&] {
        for (int i = 0; i < 1000; ++i) refusedNow += driver->ziridoOutput(i % 4, round % 4) ? 0 : 1;
      };
      if (fromOtherThread)
        switches();
      else
        loop_.call(switches);
      refused = refused || refusedNow > 0;
      if (refusedNow > 0) std::this_thread::sleep_for(10ms);
    }
    // On the loop the backlog fills before the write times out. Another thread's switches
    // may meet the time-out first, and be refused because the link has ended.
    const auto backlogLines = countStartingWith("Too many commands waiting for the Videohub; dropping ");
    if (fromOtherThread) {
      EXPECT_LE(backlogLines, 1u);
    } else {
      EXPECT_TRUE(refused);
      EXPECT_EQ(backlogLines, 1u);
    }
    ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isOpen(); }));
    EXPECT_FALSE(driver->isConnected());
    EXPECT_EQ(console_.count("Error occured with connection to Videohub: " +
                             asio::error_code(asio::error::timed_out).message()),
              1u);
    loop_.call([&] { EXPECT_FALSE(driver->ziridoOutput(0, 1)); });
    ::close(peer);
    ::close(listener);
    recorder_.reset();
    driver.reset();
    loop_.call([&] { driver_.reset(); });
  }
}

TEST_F(VideohubDriverTest, GarbageBeyondTheCapIsDroppedAndSaidOnce) {
  // The garbage runs straight into the dump: the preamble, whose blank line ends the
  // over-long piece, goes with it; everything after it counts.
  SimProcess sim(simArgs({"--inputs", "4", "--outputs", "4", "--garbage", "1048576", "--cut-pause-ms", "0"}));
  auto driver = makeDriver();
  open(loopback(sim.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(3) == 3; }));
  EXPECT_EQ(
      console_.count("Videohub sent more than 524288 bytes without a blank line; ignoring them up to the next one"),
      1u);
  EXPECT_EQ(countStartingWith("Received block"), 5u);  // device, 2 label blocks, routing, locks
  EXPECT_EQ(countStartingWith("Received block from Videohub: PROTOCOL PREAMBLE"), 0u);
  EXPECT_EQ(driver->numberOfOutputs(), 4);
  EXPECT_TRUE(driver->isConnected());
}

TEST_F(VideohubDriverTest, PieceThatIsNotUtf8IsIgnoredOnItsOwn) {
  const std::string broken = "VIDEO OUTPUT ROUTING:\n0 1\n\xff\xfe";
  ScriptedPeer peer({
      {"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\n" + broken +
           "\n\nVIDEO OUTPUT ROUTING:\n1 3\n\n",
       400ms},
      {"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 2\nVideo outputs: 2\n\n"},
  });
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->outputState(1) == 3; }));
  EXPECT_EQ(driver->numberOfInputs(), 4);
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(driver->outputState(0), -1);
  EXPECT_EQ(console_.count("Received " + std::to_string(broken.size()) +
                           " bytes from Videohub that are not UTF-8 text; ignoring them"),
            1u);
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfInputs() == 2; }));
}

TEST_F(VideohubDriverTest, MultiByteLabelSplitAcrossReadsInOneBurst) {
  // The label's three-byte character straddles the two writes, which come closely together.
  const std::string first = "INPUT LABELS:\n0 Caf\xe2";
  ScriptedPeer peer({{first, 10ms}, {"\x82\xac\n\n"}});
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->inputLabelAtIndex(0).has_value(); }));
  EXPECT_EQ(driver->inputLabelAtIndex(0), "Caf\xe2\x82\xac");
}

TEST_F(VideohubDriverTest, RefusedConnectionClosesTheDriverWithOneConsoleLine) {
  const std::uint16_t port = test::unusedLoopbackPort();
  auto driver = makeDriver();
  open(loopback(port));
  ASSERT_TRUE(recorder_->waitForCount(1));
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 1u);
  loop_.call([&] { EXPECT_FALSE(driver->ziridoOutput(0, 0)); });
  // Trying again while the router stays away costs no further line.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    loop_.call([&] { driver->refresh(); });
    ASSERT_TRUE(recorder_->waitForCount(attempt));
    EXPECT_FALSE(driver->isOpen());
  }
  EXPECT_EQ(countStartingWith("Error occured with connection to Videohub: "), 1u);
}

TEST_F(VideohubDriverTest, AddressesThatNameNoStream) {
  for (const std::string address : {"", "127.0.0.1:0", "127.0.0.1:70000", "[::1"}) {
    console_.clear();
    auto driver = makeDriver();
    open(address);
    EXPECT_TRUE(driver->isOpen()) << address;
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"Failed to get inputStream from host " + address,
                                                          "Failed to get outStream from host " + address}))
        << address;
    EXPECT_EQ(driver->ipAddress(), address);
    loop_.call([&] { driver_.reset(); });
  }
}

TEST_F(VideohubDriverTest, OpensByHostNameWithPort) {
  SimProcess sim(simArgs({"--inputs", "3", "--outputs", "3"}));
  auto driver = makeDriver();
  // openPort (method 2) takes a host name the same way. It answers whether the Videohub is
  // connected, which it is not before it has answered: the attempt is under way, not done.
  loop_.call([&] {
    EXPECT_FALSE(driver->openPort("localhost:" + std::to_string(sim.port())));
    EXPECT_TRUE(driver->isOpen());
  });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfOutputs() == 3 && driver->isConnected(); }));
}

TEST_F(VideohubDriverTest, SwitchRightAfterOpeningWaitsForTheConnection) {
  ScriptedPeer peer({{"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\n"}});
  auto driver = makeDriver();
  loop_.call([&] {
    driver->openPortWithIPAddress(loopback(peer.port()));
    driver->ziridoOutput(2, 3);
  });
  ASSERT_TRUE(peer.waitForReceived(27));
  EXPECT_EQ(peer.received(), "VIDEO OUTPUT ROUTING:\n2 3\n\n");
}

TEST_F(VideohubDriverTest, ClosingAndDroppingTheDriverEndsTheConnection) {
  ScriptedPeer peer({{"VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\nVideo outputs: 4\n\n"}});
  auto driver = makeDriver();
  open(loopback(peer.port()));
  ASSERT_TRUE(recorder_->waitForCount(1));
  loop_.call([&] { driver->closePort(); });
  EXPECT_FALSE(driver->isOpen());
  ASSERT_TRUE(peer.waitForClientsGone(1));
  // State stays as it was after closing.
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(driver->numberOfOutputs(), 4);

  // Dropped on another thread (a REST handler held the last reference) while connected.
  auto second = std::make_shared<VideohubMatrixZiridoer>(loop_.loop(), center_);
  loop_.call([&] { second->openPortWithIPAddress(loopback(peer.port())); });
  ASSERT_TRUE(test::eventually([&] { return peer.connections() == 2; }));
  second.reset();
  ASSERT_TRUE(peer.waitForClientsGone(2));
}


// What the driver says of each switch made off the main loop, by what the router does with it;
// on the main loop (the window) nothing waits, and only the router's lock is known at once.
TEST_F(VideohubDriverTest, SwitchOutcomesFollowTheRoutersAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> simOptions;
    SwitchOutcome offLoop;
    bool onLoop;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"acknowledged", {}, {true, ""}, true, true},
      {"refused", {"--nak-outputs", "1"}, {false, kRouterRefusedSwitchError}, true, true},
      {"locked by another client", {"--locked-outputs", "1"},
       {false, "Output 2 is locked by another client of the router"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    console_.clear();
    std::vector<std::string> args = {"--inputs", "4", "--outputs", "4"};
    args.insert(args.end(), row.simOptions.begin(), row.simOptions.end());
    SimProcess sim(simArgs(args));
    auto driver = makeDriver();
    open(loopback(sim.port()));
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver->isConnected() && driver->outputState(3) == 3; }));
    ASSERT_TRUE(sim.waitForLine("client 1 connected"));
    const bool locked = !row.sent;
    ASSERT_TRUE(test::eventually([&] { return driver->outputLockedByRouter(1) == locked; }));
    EXPECT_EQ(driver->routerLock(1), locked ? VideohubLockState::LockedByOther : VideohubLockState::Unlocked);
    EXPECT_FALSE(driver->outputLockedByRouter(0));

    const SwitchOutcome outcome = driver->switchOutput(1, 2);
    EXPECT_EQ(outcome.made, row.offLoop.made);
    EXPECT_EQ(outcome.error, row.offLoop.error);
    bool onLoop = false;
    loop_.call([&] { onLoop = driver->ziridoOutput(1, 3); });
    EXPECT_EQ(onLoop, row.onLoop);
    // Blocks of output 1 reach the router unless it reported the output locked.
    if (row.sent) { ASSERT_TRUE(sim.waitForLine("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n1 3\\n\\n")); }
    EXPECT_EQ(sim.countLines("client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n1 2\\n\\n"), row.sent ? 1u : 0u);
    if (locked) {
      EXPECT_EQ(countStartingWith("Not switching output 2: the Videohub reports it locked by another client"), 2u);
    }
    // Another output is free whatever held output 1.
    const SwitchOutcome other = driver->switchOutput(0, 1);
    std::string seen;
    for (const auto& line : console_.lines()) seen += line + "\n";
    for (const auto& line : sim.lines()) seen += line + "\n";
    EXPECT_TRUE(other.made) << other.error << "\n" << seen;
    loop_.call([&] { driver->closePort(); });
  }
}

}  // namespace
}  // namespace zirido
