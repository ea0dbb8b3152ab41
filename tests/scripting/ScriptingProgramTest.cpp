// tessaray-ziridod end to end on a private bus: scripts list the outputs of a `router-sim
// videohub`, read its routing, switch it, hear its changes and are refused bad writes; the
// program runs on without a bus, and a router that shrinks takes its outputs off the bus.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/scripting/ScriptingBridge.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/scripting/BusTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using namespace scripting;
using test::BusClient;
using test::ChildProcess;
using test::PrivateBus;
using test::SignalRecorder;
using test::SimProcess;

// The built daemon, run as a child process by every test.
const std::string kProgram = std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod";
// Printed on stderr once the program owns its name on the bus that DBUS_SESSION_BUS_ADDRESS points
// at, here the private bus; startServing waits for it.
const std::string kServing = "Scripting over D-Bus: org.tessaray.Zirido on the session bus";

// Counts the lines that contain `text`, each line at most once, since the bool adds 0 or 1.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// A Videohub on loopback that says what the test tells it, when the test tells it.
class HandPeer {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back; a
  // backlog of one is enough for the program's single connection.
  HandPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HandPeer() {
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // Blocks until the program connects, so it must come after the program starts and before any
  // send.
  void accept() { client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }
  // MSG_NOSIGNAL makes a closed connection fail the assertion instead of raising SIGPIPE; a short
  // send fails it too.
  void send(const std::string& bytes) { ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Reads until `needle` has come (the client's blocks); false when the connection ends or
  // nothing more comes for 10 s.
  bool receive(const std::string& needle) {
    // received_ keeps everything read so far and is never cleared, so a needle that came earlier
    // returns true at once.
    while (received_.find(needle) == std::string::npos) {
      pollfd ready{client_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
};

// The block the program reads the router's size from; deviceBlock(12, 4) tells it the router now
// has four outputs.
std::string deviceBlock(int inputs, int outputs) {
  return "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Hand\nVideo inputs: " + std::to_string(inputs) +
         "\nVideo outputs: " + std::to_string(outputs) + "\n\n";
}

// Runs the daemon against a private session bus and a Videohub given as "host:port", and talks to
// it through a bus client.
class ScriptingProgramTest : public ::testing::Test {
 protected:
  // The program's bus comes from the fixture alone, never from the test's own environment.
  void SetUp() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  // The settings point at the given Videohub and at a free HTTP port for webServerAnswers; the
  // caller's arguments follow --settings, and an empty busAddress means the private bus.
  void startProgram(const std::string& videohub, std::vector<std::string> args = {}, std::string busAddress = {}) {
    httpPort_ = test::freeLoopbackPort();
    const auto settings = dir_.path() / "settings.json";
    std::ofstream(settings) << R"({"Connection Method": 4, "Videohub Static IP Address": ")" << videohub
                            << R"(", "HTTPPortNumber": )" << httpPort_ << R"(, "NetServiceName": "zirido-dbus-test"})";
    args.insert(args.begin(), {"--settings", settings.string()});
    program_ = std::make_unique<ChildProcess>(
        kProgram, args, dir_.path(),
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + (busAddress.empty() ? bus_.address() : busAddress)});
  }
  // The client connects only after the program has printed kServing, so the name is already owned
  // when tests call it.
  void startServing(const std::string& videohub) {
    startProgram(videohub);
    ASSERT_TRUE(program_->waitForErr(kServing, test::kBusPatienceBase)) << program_->err();
    client_ = std::make_unique<BusClient>(bus_.address());
  }
  // Input of 1-based output n, read over the bus as an int32.
  std::int32_t input(int n) { return client_->getInt(outputPath(n), kOutputInterface, "Input"); }
  // Returns the call's error, which is ok() when there was none.
  test::CallError setInput(int n, const sdbus::Variant& value) {
    return client_->trySet(outputPath(n), kOutputInterface, "Input", value);
  }
  // Retries GET /info until the answer contains numberOfInputs, showing that the web server runs
  // whatever happened to the bus.
  bool webServerAnswers() {
    return test::eventuallyTrue([&] {
      return test::httpExchange(httpPort_, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                 .find("numberOfInputs") != std::string::npos;
    });
  }
  // SIGTERM must end the program with exit code 0.
  void stopProgram() {
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(), 0) << program_->err();
  }

  test::TempDir dir_;
  PrivateBus bus_;
  int httpPort_ = 0;
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<BusClient> client_;
};

TEST_F(ScriptingProgramTest, ScriptsListReadAndSwitchTheVideohubAndHearItsChanges) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8"});
  ASSERT_NE(sim.port(), 0);
  SignalRecorder signals(bus_.address());
  startServing("127.0.0.1:" + std::to_string(sim.port()));
  // These two signals mean the program knows the router's size and is connected before anything is
  // read.
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "8"})) << program_->err();
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "Connected", "true"}));

  const auto paths = client_->get(kRootPath, kRootInterface, "Outputs").get<std::vector<sdbus::ObjectPath>>();
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[7], "/org/tessaray/Zirido/outputs/8");
  EXPECT_EQ(client_->getInt(kRootPath, kRootInterface, "NumberOfInputs"), 12);
  // The simulator starts with output n on input n.
  ASSERT_TRUE(test::eventuallyTrue([&] { return input(8) == 8; }));
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(input(n), n);
  EXPECT_EQ(client_->get(outputPath(2), kOutputInterface, "Name").get<std::string>(), "Output 2");

  // Another client of the router switches: scripts hear it.
  test::RawClient panel(sim.port());
  ASSERT_TRUE(panel.readUntil("VIDEO OUTPUT LOCKS:"));
  // The protocol counts from zero: "5 9" puts output 6 on input 10, which is what scripts see.
  ASSERT_TRUE(panel.send("VIDEO OUTPUT ROUTING:\n5 9\n\n"));
  ASSERT_TRUE(signals.waitFor({outputPath(6), kOutputInterface, "Input", "10"})) << program_->err();
  EXPECT_EQ(input(6), 10);

  // A script switches: the router changes, and everybody hears it.
  ASSERT_TRUE(setInput(3, sdbus::Variant(std::int32_t{7})).ok());
  EXPECT_TRUE(panel.readUntil("VIDEO OUTPUT ROUTING:\n2 6\n\n"));
  EXPECT_TRUE(signals.waitFor({outputPath(3), kOutputInterface, "Input", "7"}));
  EXPECT_EQ(input(3), 7);
  EXPECT_TRUE(program_->waitForErr("Asked to switch output 2 (from REST or AppleScript) from input 2 to input 6"));
  stopProgram();
}

TEST_F(ScriptingProgramTest, BadWritesAreRefusedByNameAndNeverReachTheVideohub) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "8"});
  SignalRecorder signals(bus_.address());
  startServing("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "8"})) << program_->err();

  struct Case {
    sdbus::Variant value;
    std::string error;
  };
  // With 12 inputs only 1 to 12 are valid, so 0, -1 and 13 are out of range; a string has the
  // wrong type and is refused as InvalidArgs.
  const Case cases[] = {
      {sdbus::Variant(std::int32_t{0}), kErrorInputOutOfRange},
      {sdbus::Variant(std::int32_t{-1}), kErrorInputOutOfRange},
      {sdbus::Variant(std::int32_t{13}), kErrorInputOutOfRange},
      {sdbus::Variant(std::string("4")), "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(setInput(4, c.value).name, c.error) << test::variantText(c.value);
  // There are 8 outputs, so outputs/9 is no object at all.
  EXPECT_EQ(setInput(9, sdbus::Variant(std::int32_t{1})).name, "org.freedesktop.DBus.Error.UnknownObject");

  // One good switch after the bad ones: it is the only one that the router ever sees.
  ASSERT_TRUE(setInput(1, sdbus::Variant(std::int32_t{2})).ok());
  // The simulator's lines spell newlines as backslash-n; exactly one routing block means none of
  // the refused writes was sent.
  ASSERT_TRUE(test::eventuallyTrue([&] { return countContaining(sim.lines(), "VIDEO OUTPUT ROUTING:") == 1; }));
  // "0 1" is output 1 on input 2, counted from zero.
  EXPECT_EQ(countContaining(sim.lines(), "VIDEO OUTPUT ROUTING:\\n0 1\\n"), 1u);
  EXPECT_EQ(input(4), 4);
  // Bus output 4 is output 3 in the log's zero-based numbers; no such line means the bad writes
  // stopped before any switch was asked.
  EXPECT_EQ(program_->err().find("Asked to switch output 3"), std::string::npos);
  stopProgram();
}

// What the Videohub says decides what a script hears: an output it reports locked by another of
// its clients is Locked by the router and refused before anything is sent; a refused or an
// unanswered switch fails in the REST API's words, and the outputs keep the router's inputs.
TEST_F(ScriptingProgramTest, TheVideohubsLocksAndAnswersReachScripts) {
  // The simulator's flags count from zero: index 2 is bus output 3, which is locked, index 3 is
  // refused and index 4 is never answered.
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "8", "--outputs", "8", "--locked-outputs", "2",
                  "--nak-outputs", "3", "--unanswered-outputs", "4"});
  ASSERT_NE(sim.port(), 0);
  SignalRecorder signals(bus_.address());
  startServing("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "Connected", "true"})) << program_->err();
  // Announced as it changes, or there from the start when the lock came with the first dump.
  ASSERT_TRUE(test::eventuallyTrue([&] { return client_->get(outputPath(3), kOutputInterface, "Locked").get<bool>(); }))
      << program_->err();
  // A lock held by another client of the router shows as LockedBy "router"; a free output has an
  // empty LockedBy.
  EXPECT_EQ(client_->get(outputPath(3), kOutputInterface, "LockedBy").get<std::string>(), "router");
  EXPECT_FALSE(client_->get(outputPath(2), kOutputInterface, "Locked").get<bool>());
  EXPECT_EQ(client_->get(outputPath(2), kOutputInterface, "LockedBy").get<std::string>(), "");

  struct Case {
    int output;  // 1-based
    test::CallError error;
  };
  // Each write asks for input 7 and fails with this name and message, leaving the output on the
  // input it started with, which is its own number.
  const Case cases[] = {
      {3, {kErrorOutputLocked, "Output 3 is locked by another client of the router"}},
      {4, {kErrorSwitchFailed, kRouterRefusedSwitchError}},
      {5, {kErrorSwitchFailed, kRouterDidNotAnswerError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const auto error = setInput(c.output, sdbus::Variant(std::int32_t{7}));
    EXPECT_EQ(error.name, c.error.name);
    EXPECT_EQ(error.message, c.error.message);
    EXPECT_EQ(input(c.output), c.output);
  }
  // No routing block ever went out for the locked output; the refused one was sent once, as "3 6".
  EXPECT_EQ(countContaining(sim.lines(), "VIDEO OUTPUT ROUTING:\\n2 "), 0u);
  EXPECT_EQ(countContaining(sim.lines(), "VIDEO OUTPUT ROUTING:\\n3 6"), 1u);
  stopProgram();
}

TEST_F(ScriptingProgramTest, OutputsGoneAfterTheRouterShrankLeaveTheBus) {
  HandPeer videohub;
  SignalRecorder signals(bus_.address());
  startServing("127.0.0.1:" + std::to_string(videohub.port()));
  videohub.accept();
  // All eight outputs start on zero-based input 3, so bus output 6 reads input 4.
  videohub.send("PROTOCOL PREAMBLE:\nVersion: 2.8\n\n" + deviceBlock(12, 8) +
                "VIDEO OUTPUT ROUTING:\n0 3\n1 3\n2 3\n3 3\n4 3\n5 3\n6 3\n7 3\n\n");
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "8"})) << program_->err();
  ASSERT_TRUE(test::eventuallyTrue([&] { return input(6) == 4; }));

  // A second device block with four outputs shrinks the router; outputs 5 to 8 must leave the bus.
  videohub.send(deviceBlock(12, 4));
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "4"})) << program_->err();
  // The refusal names the missing object's path, and no switch was asked.
  const auto gone = setInput(6, sdbus::Variant(std::int32_t{2}));
  EXPECT_EQ(gone.name, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_NE(gone.message.find("/org/tessaray/Zirido/outputs/6"), std::string::npos) << gone.message;
  EXPECT_EQ(client_->get(kRootPath, kRootInterface, "Outputs").get<std::vector<sdbus::ObjectPath>>().size(), 4u);
  EXPECT_EQ(program_->err().find("Asked to switch"), std::string::npos);
  // A Videohub switch counts once the router acknowledged it: this router does, by hand.
  std::thread router([&] {
    if (videohub.receive("VIDEO OUTPUT ROUTING:\n3 1\n\n")) videohub.send("ACK\n\n");
  });
  EXPECT_TRUE(setInput(4, sdbus::Variant(std::int32_t{2})).ok());
  router.join();
  stopProgram();
}

TEST_F(ScriptingProgramTest, ThePythonExampleListsSwitchesAndWatches) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--inputs", "12", "--outputs", "3"});
  SignalRecorder signals(bus_.address());
  startServing("127.0.0.1:" + std::to_string(sim.port()));
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "3"})) << program_->err();
  ASSERT_TRUE(test::eventuallyTrue([&] { return input(3) == 3; }));

  // The shipped example script runs against the private bus through the environment.
  const std::string example = std::string(ZIRIDO_SOURCE_DIR) + "/docs/zirido-dbus-example.py";
  const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), example);
    return std::make_unique<ChildProcess>("/usr/bin/python3", args, dir_.path(), env);
  };
  auto list = run({"list"});
  ASSERT_EQ(list->wait(), 0) << list->err();
  EXPECT_EQ(list->out(),
            "12 inputs, 3 outputs, connected\n"
            "output 1 \"Output 1\": input 1\n"
            "output 2 \"Output 2\": input 2\n"
            "output 3 \"Output 3\": input 3\n");

  // watch must print "watching" before set runs, or the change could come before it listens; it
  // then exits 0 after printing that one change.
  auto watch = run({"watch", "1"});
  ASSERT_TRUE(watch->waitForOut("watching\n")) << watch->err();
  auto set = run({"set", "2", "11"});
  EXPECT_EQ(set->wait(), 0) << set->err();
  EXPECT_EQ(watch->wait(), 0) << watch->err();
  EXPECT_EQ(watch->out(), "watching\n/org/tessaray/Zirido/outputs/2 Input = 11\n");

  auto bad = run({"set", "2", "0"});
  EXPECT_EQ(bad->wait(), 1);
  // rfind at position 0 checks that stderr starts with the error name and message.
  EXPECT_EQ(bad->err().rfind("org.tessaray.Zirido.Error.InputOutOfRange: Input 0 is out of range", 0), 0u)
      << bad->err();
  auto get = run({"get", "2"});
  EXPECT_EQ(get->wait(), 0);
  EXPECT_EQ(get->out(), "11\n");
  stopProgram();
}

// "--dbus none" leaves no scripting line at all, and a bus address with nothing behind it gives
// exactly one; either way the web server answers and nobody owns the name on the private bus.
TEST_F(ScriptingProgramTest, WithoutABusTheProgramRunsOnWithOneConsoleLine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string busAddress;
    std::string line;  // "" for no line at all
  };
  const Case cases[] = {
      {"no bus wanted", {"--dbus", "none"}, "", ""},
      {"no bus there", {}, "unix:path=/nonexistent/zirido-bus", "Scripting over D-Bus is off: cannot connect to the session bus ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing listens on the Videohub port, so only the bus and the web server matter; program_ is
    // replaced on each pass, after stopProgram ended the last one.
    startProgram("127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), c.args, c.busAddress);
    EXPECT_TRUE(webServerAnswers()) << program_->err();
    const auto err = program_->err();
    // Counting over a one-element list tells only whether the text appears, 0 or 1, not how often.
    EXPECT_EQ(countContaining({err}, "Scripting over D-Bus"), c.line.empty() ? 0u : 1u) << err;
    if (!c.line.empty()) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_FALSE(BusClient(bus_.address()).hasOwner(kServiceName));
    stopProgram();
  }
}

// Killing the private bus after the program has started serving must give one stopped line, while
// the web server keeps answering.
TEST_F(ScriptingProgramTest, ALostBusIsOneConsoleLineAndTheProgramRunsOn) {
  startServing("127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
  client_.reset();
  bus_.kill();
  EXPECT_TRUE(program_->waitForErr("Scripting over D-Bus stopped: lost the session bus (", test::kBusPatienceBase))
      << program_->err();
  EXPECT_TRUE(webServerAnswers());
  stopProgram();
}

// An unknown --dbus value ends the program with exit code 2 and a line naming the accepted values;
// the Videohub address plays no part in the check.
TEST_F(ScriptingProgramTest, AnUnknownBusIsAMistakeOnTheCommandLine) {
  startProgram("127.0.0.1:1", {"--dbus", "desktop"});
  EXPECT_EQ(program_->wait(), 2);
  EXPECT_NE(program_->err().find("--dbus takes session, system or none"), std::string::npos) << program_->err();
}

}  // namespace
}  // namespace zirido
