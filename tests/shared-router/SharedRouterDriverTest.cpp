// The line-protocol driver against `router-sim line`, found the way the program finds it: an
// entry in the application delegate's list of discovered servers, resolved to loopback.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using test::LoopThread;
using test::MatrixChangedRecorder;
using test::SimProcess;

const std::string kServerName = "Studio Router";

// A line-protocol server that takes up one command at a time: a command's reply goes out
// `replyDelay` after the server took it up, and only then is the next one taken up. It reads
// all the while, so a client that sends a command before it has the reply to the one before is
// seen doing so. Output o starts on input (7 o + 3) mod inputs, so that no two neighbours
// read alike. One client at a time; a new one replaces the last.
class OneAtATimeServer {
 public:
  struct Options {
    int inputs = 16;
    int outputs = 16;
    std::chrono::milliseconds replyDelay{3};
    std::string holdOn;       // this command's reply waits for release()
    std::string neverAnswer;  // this command, the first time, gets no reply at all
  };
  struct Seen {
    std::string command;
    bool whileAReplyWasOwed = false;  // arrived before the server had answered all it had
  };

  explicit OneAtATimeServer(Options options) : options_(std::move(options)) {
    for (int o = 0; o < options_.outputs; ++o) routing_.push_back((7 * o + 3) % options_.inputs);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAtATimeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  OneAtATimeServer(const OneAtATimeServer&) = delete;
  OneAtATimeServer& operator=(const OneAtATimeServer&) = delete;

  std::uint16_t port() const { return port_; }
  void release() { released_ = true; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.command);
    return out;
  }
  std::size_t owedArrivals() const {
    const auto all = seen();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Seen& s) { return s.whileAReplyWasOwed; }));
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  int inputOf(int output) const {
    std::lock_guard lock(mutex_);
    return routing_.at(static_cast<std::size_t>(output));
  }
  bool waitForCommand(const std::string& command) const {
    return test::eventually([&] {
      const auto all = commands();
      return std::find(all.begin(), all.end(), command) != all.end();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::string answer(const std::string& command) {
    std::lock_guard lock(mutex_);
    ++answered_;
    std::vector<std::string> words;
    for (std::size_t start = 0; start <= command.size();) {
      const std::size_t space = std::min(command.find(' ', start), command.size());
      words.push_back(command.substr(start, space - start));
      start = space + 1;
    }
    const auto number = [](const std::string& word, int below) {
      if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
      const int n = std::stoi(word);
      return n < below ? n : -1;
    };
    if (words.size() == 1 && words[0] == "MATRIXSIZE") {
      return std::to_string(options_.inputs) + "x" + std::to_string(options_.outputs);
    }
    if (words.size() == 2 && words[0] == "GET" && number(words[1], options_.outputs) >= 0) {
      const int output = number(words[1], options_.outputs);
      return std::to_string(output + 1) + " " + std::to_string(routing_[static_cast<std::size_t>(output)]);
    }
    if (words.size() == 3 && words[0] == "SET" && number(words[1], options_.outputs) >= 0 &&
        number(words[2], options_.inputs) >= 0) {
      routing_[static_cast<std::size_t>(number(words[1], options_.outputs))] = number(words[2], options_.inputs);
      return "OK";
    }
    return "INCORRECT ARGUMENT";
  }

  void serve() {
    int client = -1;
    std::string partial;
    std::deque<std::string> waiting;  // taken, not answered yet; the first is being answered
    Clock::time_point due{};
    bool silenced = false;
    const auto take = [&](const std::string& command) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({command, !waiting.empty()});
      }
      if (command == options_.neverAnswer && !std::exchange(silenced, true)) return;
      waiting.push_back(command);
      if (waiting.size() == 1) due = Clock::now() + options_.replyDelay;
    };
    while (!stop_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
      ::poll(fds, client >= 0 ? 2 : 1, 1);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (client >= 0) ::close(client);
          client = fd;
          partial.clear();
          waiting.clear();
        }
      }
      if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::close(client);
          client = -1;
          waiting.clear();
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<std::size_t>(n));
        }
        for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
          if (c != '\n' && c != '\r') {
            partial += c;
          } else if (!partial.empty()) {
            take(std::exchange(partial, std::string()));
          }
        }
      }
      if (client < 0 || waiting.empty() || Clock::now() < due) continue;
      if (waiting.front() == options_.holdOn && !released_) continue;
      if (waiting.front() == options_.holdOn) options_.holdOn.clear();
      const std::string reply = answer(waiting.front()) + "\r\n";
      waiting.pop_front();
      if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        ::close(client);
        client = -1;
        waiting.clear();
        continue;
      }
      due = Clock::now() + options_.replyDelay;
    }
    if (client >= 0) ::close(client);
  }

  Options options_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<int> routing_;
  std::vector<Seen> seen_;
  std::string received_;
  std::size_t answered_ = 0;
  std::thread thread_;
};

// Long enough that a command sent before its predecessor's reply is seen arriving early.
constexpr std::chrono::milliseconds kReplyDelay{3};

// The bytes a client sends for these commands, one after another.
std::string onTheWire(const std::vector<std::string>& commands) {
  std::string all;
  for (const auto& command : commands) all += command + "\n\r";
  return all;
}

// MATRIXSIZE, then GET first ... GET last - 1.
std::vector<std::string> refreshCommands(int first, int last, bool withSize) {
  std::vector<std::string> out;
  if (withSize) out.push_back("MATRIXSIZE");
  for (int o = first; o < last; ++o) out.push_back("GET " + std::to_string(o));
  return out;
}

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

  // Opens the driver on a server listening on `port` and waits for the connection.
  void connectToPort(std::uint16_t port) {
    ASSERT_NE(port, 0);
    discover(kServerName, port);
    ASSERT_TRUE(open());
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver_->isConnected() && recorder_->count() >= 1; }));
  }

  bool refreshEnded() {
    return test::eventually([&] { return !driver_->isRefreshing(); });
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

// TCP keeps no message boundaries: a reply cut by the network, or one sent without a line
// end, is still one reply.
TEST_F(SharedRouterDriverTest, AReplyCutByTheNetworkOrWithoutALineEndIsOneReply) {
  const std::vector<std::vector<std::string>> servers = {
      {"--split", "--split-pause-ms", "5"},
      {"--no-line-end"},
      {"--no-line-end", "--split", "--split-pause-ms", "5"},
  };
  for (const auto& options : servers) {
    SCOPED_TRACE(options.front() + (options.size() > 1 ? " " + options[1] : ""));
    std::vector<std::string> args = {"line", "--listen", "127.0.0.1:0", "--inputs", "16", "--outputs", "12"};
    args.insert(args.end(), options.begin(), options.end());
    SimProcess sim(args);
    ASSERT_NO_FATAL_FAILURE(connectTo(sim));
    driver_->refresh();
    ASSERT_TRUE(refreshDone());
    EXPECT_EQ(driver_->numberOfInputs(), 16);
    EXPECT_EQ(driver_->numberOfOutputs(), 12);
    // Output 10 starts on input 10: "11 10", not "11 1" and then "0".
    EXPECT_EQ(driver_->outputState(10), 10);
    EXPECT_EQ(sim.countLines("client 1 command: GET"), 12u);
    loop_.call([&] {
      driver_->closePort();
      recorder_ = std::make_unique<MatrixChangedRecorder>(center_, driver_.get());
    });
  }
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

// A server that stays silent past the bound is not "connected": the link is dropped once, with
// one line, and the core's reconnection takes over.
TEST_F(SharedRouterDriverTest, AServerSilentPastItsBoundIsNoLongerConnected) {
  SimProcess sim({"line", "--listen", "127.0.0.1:0", "--silent"});
  ASSERT_NO_FATAL_FAILURE(connectTo(sim));
  driver_->refresh();
  ASSERT_TRUE(sim.waitForLine("client 1 command: MATRIXSIZE"));
  // Unanswered commands alone do not end the link before the bound.
  ASSERT_TRUE(test::eventually([&] { return console_.count("Resetting communication") >= 1; }));
  EXPECT_TRUE(driver_->isConnected());
  ASSERT_TRUE(test::eventually([&] { return !driver_->isConnected(); },
                               test::patience(std::chrono::milliseconds(TCPMatrixZiridoer::kSilentBound) * 3)));
  EXPECT_FALSE(driver_->isOpen());
  loop_.call([] {});
  EXPECT_EQ(consoleLines("The router-sharing server 'Studio Router' does not answer"), 1u);
  EXPECT_FALSE(driver_->ziridoOutput(0, 2));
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
  const std::int32_t shownBefore = driver_->outputState(0);
  ASSERT_NE(shownBefore, 1);
  // Asked on the main loop, the switch is shown without waiting for the server's answer.
  loop_.call([&] {
    ASSERT_TRUE(driver_->ziridoOutput(0, 1));
    EXPECT_EQ(driver_->outputState(0), 1);
  });
  // The switch, then the loss, each notified; the loss is notified after the driver says it is
  // no longer connected, so the count is part of what is waited for.
  EXPECT_TRUE(recorder_->waitUntil([&] { return !driver_->isConnected() && recorder_->count() >= before + 2; }))
      << recorder_->count() - before << " notifications";
  ASSERT_FALSE(driver_->isConnected());
  EXPECT_FALSE(driver_->isOpen());
  loop_.call([] {});
  EXPECT_EQ(consoleLines("The router-sharing server 'Studio Router' closed the connection") +
                consoleLines("Lost the connection to the router-sharing server 'Studio Router'"),
            1u);
  // The server hung up before it answered the SET: the switch was never confirmed, so the
  // table goes back to what the router last reported, as for any unanswered switch.
  EXPECT_EQ(consoleLines("The connection to the router-sharing server ended before it answered 'SET 0 1'"), 1u);
  EXPECT_EQ(driver_->outputState(0), shownBefore);
  // Nothing can reach the router now, and nothing pretends otherwise.
  EXPECT_FALSE(driver_->ziridoOutput(0, 2));
  EXPECT_EQ(driver_->outputState(0), shownBefore);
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

// The next command goes out as soon as a reply is in, not on the next tick; a server that
// takes up one command at a time must still never find a second command before it has
// answered the first, and must see every command, as its exact bytes, in the driver's order.
TEST_F(SharedRouterDriverTest, AServerThatAnswersOneCommandAtATimeNeverHasTwoUnanswered) {
  OneAtATimeServer server({.inputs = 40, .outputs = 120, .replyDelay = kReplyDelay, .holdOn = "", .neverAnswer = ""});
  ASSERT_NO_FATAL_FAILURE(connectToPort(server.port()));
  driver_->refresh();
  ASSERT_TRUE(server.waitForCommand("GET 10"));
  // Switches during the refresh, from other threads (each waits for its OK) and from the main loop.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(driver_->ziridoOutput(t * 30 + k, 20 + t + k));
    });
  }
  loop_.call([&] { EXPECT_TRUE(driver_->ziridoOutput(119, 1)); });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(refreshEnded());
  const std::size_t total = 1 + 120 + 13;
  ASSERT_TRUE(test::eventually([&] { return server.answered() == total; })) << server.commands().size();

  EXPECT_EQ(server.owedArrivals(), 0u);
  const auto commands = server.commands();
  ASSERT_EQ(commands.size(), total);
  EXPECT_EQ(server.received(), onTheWire(commands));
  std::vector<std::string> refresh;
  std::vector<std::string> switches;
  for (const auto& command : commands) (command.rfind("SET ", 0) == 0 ? switches : refresh).push_back(command);
  EXPECT_EQ(refresh, refreshCommands(0, 120, true));
  std::sort(switches.begin(), switches.end());
  std::vector<std::string> asked = {"SET 119 1"};
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 3; ++k) asked.push_back("SET " + std::to_string(t * 30 + k) + " " + std::to_string(20 + t + k));
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(switches, asked);
  EXPECT_EQ(driver_->numberOfOutputs(), 120);
  for (int o = 0; o < 120; ++o) EXPECT_EQ(driver_->outputState(o), server.inputOf(o)) << o;
}

// GETs are queued one at a time, each on the reply to the one before: a switch asked for
// during a refresh is sent right after the GET on the wire, and the GETs after it read it back.
TEST_F(SharedRouterDriverTest, ASwitchAskedForDuringARefreshGoesBeforeTheRemainingGets) {
  OneAtATimeServer server({.inputs = 16, .outputs = 12, .replyDelay = kReplyDelay, .holdOn = "GET 5", .neverAnswer = ""});
  ASSERT_NO_FATAL_FAILURE(connectToPort(server.port()));
  driver_->refresh();
  ASSERT_TRUE(server.waitForCommand("GET 5"));
  loop_.call([&] { EXPECT_TRUE(driver_->ziridoOutput(9, 2)); });
  server.release();
  ASSERT_TRUE(refreshEnded());
  ASSERT_TRUE(test::eventually([&] { return server.answered() == 14; }));
  std::vector<std::string> want = refreshCommands(0, 6, true);
  want.push_back("SET 9 2");
  for (const auto& get : refreshCommands(6, 12, false)) want.push_back(get);
  EXPECT_EQ(server.commands(), want);
  EXPECT_EQ(server.owedArrivals(), 0u);
  EXPECT_EQ(driver_->outputState(9), 2);
  for (int o = 0; o < 12; ++o) EXPECT_EQ(driver_->outputState(o), server.inputOf(o)) << o;
}

// A reply that never comes still ends the wait after the reply time-out: the refresh it cut off
// is over, the switch queued behind it goes out, and the next refresh reads every output.
TEST_F(SharedRouterDriverTest, AReplyThatNeverComesIsGivenUpAndTheDriverGoesOn) {
  OneAtATimeServer server({.inputs = 16, .outputs = 8, .replyDelay = kReplyDelay, .holdOn = "", .neverAnswer = "GET 3"});
  ASSERT_NO_FATAL_FAILURE(connectToPort(server.port()));
  driver_->refresh();
  ASSERT_TRUE(server.waitForCommand("GET 3"));
  loop_.call([&] { EXPECT_TRUE(driver_->ziridoOutput(6, 1)); });
  ASSERT_TRUE(server.waitForCommand("SET 6 1"));
  EXPECT_TRUE(console_.contains("Resetting communication"));
  ASSERT_TRUE(refreshEnded());
  driver_->refresh();
  ASSERT_TRUE(refreshEnded());
  ASSERT_TRUE(test::eventually([&] { return server.answered() == 14; }));

  std::vector<std::string> want = refreshCommands(0, 4, true);
  want.push_back("SET 6 1");
  for (const auto& command : refreshCommands(0, 8, true)) want.push_back(command);
  EXPECT_EQ(server.commands(), want);
  EXPECT_EQ(server.received(), onTheWire(want));
  EXPECT_EQ(server.owedArrivals(), 0u);
  EXPECT_EQ(console_.count("Resetting communication"), 1u);
  // The switch was answered OK and stays; every output reads as the server has it.
  EXPECT_EQ(driver_->outputState(6), 1);
  for (int o = 0; o < 8; ++o) EXPECT_EQ(driver_->outputState(o), server.inputOf(o)) << o;
  EXPECT_TRUE(driver_->isConnected());
}

// Our own sharing server (`tessaray-ziridod` in front of `router-sim videohub`) answers a refresh
// of a big router: every GET is answered and read into the output it names.
TEST_F(SharedRouterDriverTest, ARefreshThroughOurOwnSharingServerReadsEveryOutput) {
  constexpr int kInputs = 256;
  constexpr int kOutputs = 512;
  SimProcess videohub({"videohub", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kInputs), "--outputs",
                       std::to_string(kOutputs)});
  ASSERT_NE(videohub.port(), 0);
  {
    test::RawClient panel(videohub.port());
    ASSERT_TRUE(panel.send("VIDEO OUTPUT ROUTING:\n0 200\n511 7\n\n"));
    ASSERT_TRUE(panel.readUntil("ACK"));
  }
  test::TempDir dir;
  const int httpPort = test::freeLoopbackPort();
  const auto settings = dir.path() / "settings.json";
  std::ofstream(settings) << nlohmann::json{{"Connection Method", 4},
                                            {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(videohub.port())},
                                            {"HTTPPortNumber", httpPort},
                                            {"NetServiceName", "zirido-line-refresh-" + std::to_string(::getpid())}}
                                 .dump();
  test::ChildProcess daemon(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                            {"--settings", settings.string(), "--dbus", "none"}, dir.path());
  const auto lastInput = [&] {
    const std::string answer =
        test::httpExchange(httpPort, "GET /outputs/511 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return -1;
    const auto json = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
    return json.is_object() ? json.value("input", -1) : -1;
  };
  // REST counts inputs from 1: the daemon has read the Videohub once it shows input 7 as 8.
  ASSERT_TRUE(test::eventually([&] { return lastInput() == 8; })) << daemon.err();

  ASSERT_NO_FATAL_FAILURE(connectToPort(static_cast<std::uint16_t>(httpPort)));
  driver_->refresh();
  ASSERT_TRUE(refreshEnded()) << daemon.err();
  EXPECT_EQ(driver_->numberOfInputs(), kInputs);
  ASSERT_EQ(driver_->numberOfOutputs(), kOutputs);
  for (int o = 0; o < kOutputs; ++o) {
    const int want = o == 0 ? 200 : o == 511 ? 7 : o % kInputs;
    ASSERT_EQ(driver_->outputState(o), want) << o;
  }
  EXPECT_EQ(consoleLines("Ignoring "), 0u);
  EXPECT_FALSE(console_.contains("Resetting communication"));
  loop_.call([&] { driver_->closePort(); });
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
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
