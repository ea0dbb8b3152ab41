// The scripting bridge in this process on a private bus, with a router whose every switch is
// recorded: what scripts read, what they may write, what they are told when the router
// changes, and how the bridge behaves when the bus is missing, taken, lost or misused.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <future>

#include "app/platform/ConsoleLog.hpp"
#include "app/scripting/ScriptingBridge.hpp"
#include "tests/scripting/BusTestSupport.hpp"
#include "tests/scripting/FakeRouter.hpp"

namespace zirido {
namespace {

using namespace scripting;
using test::BusClient;
using test::PrivateBus;
using test::FakeRouter;
using test::SignalRecorder;

class ScriptingBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    router_.resize(12, 8);
    for (int o = 0; o < 8; ++o) router_.route(o, (o * 3) % 12);
    router_.label(2, "Studio A");
    router_.lock(4, true);
    router_.publish();
  }

  void startBridge() {
    bridge_ = std::make_unique<ScriptingBridge>(ScriptingBus::session, router_, [this] { return router_.snapshot(); },
                                                bus_.address());
    ASSERT_TRUE(bridge_->waitUntilServing(test::kBusPatience));
    client_ = std::make_unique<BusClient>(bus_.address());
  }
  void publish() {
    router_.publish();
    bridge_->routerChanged();
  }
  std::int32_t input(int n) { return client_->getInt(outputPath(n), kOutputInterface, "Input"); }
  test::CallError setInput(int n, const sdbus::Variant& value) {
    return client_->trySet(outputPath(n), kOutputInterface, "Input", value);
  }

  PrivateBus bus_;
  FakeRouter router_;
  std::unique_ptr<ScriptingBridge> bridge_;
  std::unique_ptr<BusClient> client_;
};

TEST(ScriptingSwitchCheck, RefusesWhatTheRestApiRefuses) {
  struct Case {
    std::int32_t output, input;
    std::size_t outputs;
    std::int32_t inputs;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {1, 1, 8, 12, std::nullopt},
      {8, 12, 8, 12, std::nullopt},
      {1, 0, 8, 12, kErrorInputOutOfRange},
      {1, -1, 8, 12, kErrorInputOutOfRange},
      {1, INT_MIN, 8, 12, kErrorInputOutOfRange},
      {1, 13, 8, 12, kErrorInputOutOfRange},
      {1, INT_MAX, 8, 12, kErrorInputOutOfRange},
      {1, 1, 8, 0, kErrorInputOutOfRange},  // no router: no inputs
      {9, 1, 8, 12, kErrorNoSuchOutput},    // shrunk under the object
      {0, 1, 8, 12, kErrorNoSuchOutput},
      {1, 1, 0, 12, kErrorNoSuchOutput},
  };
  for (const auto& c : cases) {
    const auto refusal = checkSwitch(c.output, c.input, c.outputs, c.inputs);
    SCOPED_TRACE(std::to_string(c.output) + " <- " + std::to_string(c.input));
    EXPECT_EQ(refusal ? std::optional(refusal->name) : std::nullopt, c.error);
    if (refusal) {
      const auto number = std::to_string(c.error == kErrorNoSuchOutput ? c.output : c.input);
      EXPECT_NE(refusal->message.find(number), std::string::npos) << refusal->message;
    }
  }
}

TEST_F(ScriptingBridgeTest, ScriptsListTheOutputsAndReadTheirInputsNamesAndLocks) {
  router_.route(7, -1);  // no routing reported for the last output
  router_.publish();
  startBridge();
  const auto paths = client_->get(kRootPath, kRootInterface, "Outputs").get<std::vector<sdbus::ObjectPath>>();
  ASSERT_EQ(paths.size(), 8u);
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(paths[n - 1], outputPath(n));
  EXPECT_EQ(client_->getInt(kRootPath, kRootInterface, "NumberOfInputs"), 12);
  EXPECT_EQ(client_->getInt(kRootPath, kRootInterface, "NumberOfOutputs"), 8);
  EXPECT_TRUE(client_->get(kRootPath, kRootInterface, "Connected").get<bool>());
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(input(n), ((n - 1) * 3) % 12 + 1) << n;
  EXPECT_EQ(input(8), 0);
  EXPECT_EQ(client_->get(outputPath(3), kOutputInterface, "Name").get<std::string>(), "Studio A");
  EXPECT_EQ(client_->get(outputPath(1), kOutputInterface, "Name").get<std::string>(), "Output 1");
  EXPECT_TRUE(client_->get(outputPath(5), kOutputInterface, "Locked").get<bool>());
  EXPECT_FALSE(client_->get(outputPath(4), kOutputInterface, "Locked").get<bool>());
  EXPECT_EQ(client_->tryGet(outputPath(9), kOutputInterface, "Input").name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(ScriptingBridgeTest, WritingInputSwitchesThroughTheOutputObjectWithItsConsoleLines) {
  startBridge();
  ConsoleLog::Capture capture;
  ASSERT_TRUE(setInput(2, sdbus::Variant(std::int32_t{5})).ok());
  EXPECT_EQ(router_.driver().switches(), (std::vector<std::pair<int, int>>{{1, 4}}));
  // The cached input answers at once, as after a REST switch.
  EXPECT_EQ(input(2), 5);
  EXPECT_TRUE(capture.contains("Asked to switch output 1 (from REST or AppleScript) from input 3 to input 4"));
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].rfind("Ziridoing output 1 (from REST or AppleScript) took ", 0), 0u);
  // A locked output is switched all the same: locks bind the window only.
  ASSERT_TRUE(setInput(5, sdbus::Variant(std::int32_t{1})).ok());
  EXPECT_EQ(router_.driver().switches().back(), (std::pair<int, int>{4, 0}));
}

TEST_F(ScriptingBridgeTest, BadWritesAreRefusedByNameAndSwitchNothing) {
  startBridge();
  ConsoleLog::Capture capture;
  struct Case {
    const char* what;
    std::string property;
    sdbus::Variant value;
    std::string error;
  };
  const Case cases[] = {
      {"zero", "Input", sdbus::Variant(std::int32_t{0}), kErrorInputOutOfRange},
      {"negative", "Input", sdbus::Variant(std::int32_t{-3}), kErrorInputOutOfRange},
      {"lowest", "Input", sdbus::Variant(std::int32_t{INT_MIN}), kErrorInputOutOfRange},
      {"one too many", "Input", sdbus::Variant(std::int32_t{13}), kErrorInputOutOfRange},
      {"highest", "Input", sdbus::Variant(std::int32_t{INT_MAX}), kErrorInputOutOfRange},
      {"string", "Input", sdbus::Variant(std::string("3")), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"unsigned", "Input", sdbus::Variant(std::uint32_t{3}), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"double", "Input", sdbus::Variant(3.0), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"boolean", "Input", sdbus::Variant(true), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"read-only name", "Name", sdbus::Variant(std::string("x")), "org.freedesktop.DBus.Error.PropertyReadOnly"},
      {"read-only lock", "Locked", sdbus::Variant(false), "org.freedesktop.DBus.Error.PropertyReadOnly"},
      {"unknown property", "Inputs", sdbus::Variant(std::int32_t{3}), "org.freedesktop.DBus.Error.UnknownProperty"},
  };
  for (const auto& c : cases) {
    const auto result = client_->trySet(outputPath(3), kOutputInterface, c.property, c.value);
    EXPECT_EQ(result.name, c.error) << c.what << ": " << result.message;
    EXPECT_FALSE(result.message.empty()) << c.what;
  }
  EXPECT_TRUE(router_.driver().switches().empty());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(input(3), 7);  // the cache is untouched as well

  // Without a router there are no inputs to switch to.
  router_.resize(0, 8);
  const auto none = setInput(3, sdbus::Variant(std::int32_t{1}));
  EXPECT_EQ(none.name, kErrorInputOutOfRange);
  EXPECT_NE(none.message.find("no inputs"), std::string::npos) << none.message;
  EXPECT_TRUE(router_.driver().switches().empty());
}

TEST_F(ScriptingBridgeTest, ASwitchThatDoesNotReachTheRouterIsNeverAnsweredAsMade) {
  startBridge();
  router_.driver().setAccepts(false);
  const auto refused = setInput(2, sdbus::Variant(std::int32_t{5}));
  EXPECT_EQ(refused.name, kErrorSwitchFailed);
  EXPECT_EQ(refused.message, kSwitchFailedError);
  EXPECT_EQ(router_.driver().switches().size(), 1u);
  EXPECT_EQ(input(2), 4);  // the cache goes back

  router_.driver().setAccepts(true);
  router_.setConnected(false);
  const auto offline = setInput(2, sdbus::Variant(std::int32_t{5}));
  EXPECT_EQ(offline.name, kErrorNotConnected);
  EXPECT_EQ(offline.message, kRouterNotConnectedError);
  EXPECT_EQ(router_.driver().switches().size(), 1u);  // never reached the driver
  EXPECT_EQ(input(2), 4);
}

TEST_F(ScriptingBridgeTest, AnOutputGoneAfterTheRouterShrankIsRefusedBeforeAndAfterItsObjectGoes) {
  startBridge();
  SignalRecorder signals(bus_.address());
  // The router shrank; the bus has not heard of it yet, so the object is still there.
  router_.resize(12, 4);
  const auto early = setInput(6, sdbus::Variant(std::int32_t{2}));
  EXPECT_EQ(early.name, kErrorNoSuchOutput);
  EXPECT_NE(early.message.find("Output 6 does not exist"), std::string::npos) << early.message;
  EXPECT_EQ(client_->tryGet(outputPath(6), kOutputInterface, "Input").name, kErrorNoSuchOutput);

  publish();
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "4"}));
  EXPECT_EQ(setInput(6, sdbus::Variant(std::int32_t{2})).name, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_TRUE(router_.driver().switches().empty());
  EXPECT_EQ(client_->get(kRootPath, kRootInterface, "Outputs").get<std::vector<sdbus::ObjectPath>>().size(), 4u);
  EXPECT_TRUE(setInput(4, sdbus::Variant(std::int32_t{2})).ok());
  EXPECT_EQ(router_.driver().switches(), (std::vector<std::pair<int, int>>{{3, 1}}));
}

TEST_F(ScriptingBridgeTest, EveryChangeOfTheRouterIsAnnouncedOnceWithTheChangedPropertiesOnly) {
  startBridge();
  SignalRecorder signals(bus_.address());
  bridge_->routerChanged();  // nothing changed: nothing to announce

  router_.route(2, 11);
  router_.label(5, "Monitor");
  router_.lock(0, true);
  publish();
  ASSERT_TRUE(signals.waitFor({outputPath(1), kOutputInterface, "Locked", "true"}));
  ASSERT_TRUE(signals.waitFor({outputPath(3), kOutputInterface, "Input", "12"}));
  ASSERT_TRUE(signals.waitFor({outputPath(6), kOutputInterface, "Name", "Monitor"}));
  EXPECT_EQ(signals.changes().size(), 3u);

  signals.clear();
  router_.resize(16, 10);
  for (int o = 0; o < 10; ++o) router_.route(o, 15 - o);
  publish();
  ASSERT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfInputs", "16"}));
  EXPECT_TRUE(signals.waitFor({kRootPath, kRootInterface, "NumberOfOutputs", "10"}));
  EXPECT_TRUE(signals.waitFor({kRootPath, kRootInterface, "Outputs", "10"}));
  EXPECT_TRUE(signals.waitFor({outputPath(1), kOutputInterface, "Input", "16"}));
  EXPECT_EQ(input(10), 7);  // a new output object, reachable at once

  signals.clear();
  router_.setConnected(false);
  publish();
  EXPECT_TRUE(signals.waitFor({kRootPath, kRootInterface, "Connected", "false"}));
  EXPECT_EQ(signals.changes().size(), 1u);
}

TEST_F(ScriptingBridgeTest, AMissingBusIsOneConsoleLineAndNoService) {
  ConsoleLog::Capture capture;
  test::TempDir dir;
  // The session bus as the programs find it, through the environment.
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  ScriptingBridge bridge(ScriptingBus::session, router_, [this] { return router_.snapshot(); });
  EXPECT_FALSE(bridge.waitUntilServing(test::kBusPatience));
  if (before) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].rfind("Scripting over D-Bus is off: cannot connect to the session bus (", 0), 0u)
      << capture.lines()[0];
  bridge.routerChanged();  // harmless without a bus
}

TEST_F(ScriptingBridgeTest, ATakenNameIsOneConsoleLineAndTheOwnerKeepsServing) {
  startBridge();
  ConsoleLog::Capture capture;
  ScriptingBridge second(ScriptingBus::session, router_, [this] { return router_.snapshot(); }, bus_.address());
  EXPECT_FALSE(second.waitUntilServing(test::kBusPatience));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].rfind("Scripting over D-Bus is off: cannot own the name org.tessaray.Zirido", 0), 0u)
      << capture.lines()[0];
  EXPECT_EQ(input(1), 1);
}

TEST_F(ScriptingBridgeTest, ALostBusIsOneConsoleLineAndTheBridgeStillEndsCleanly) {
  startBridge();
  ConsoleLog::Capture capture;
  bus_.kill();
  ASSERT_TRUE(test::eventuallyTrue([&] { return capture.lines().size() == 1; }));
  EXPECT_EQ(capture.lines()[0].rfind("Scripting over D-Bus stopped: lost the bus ", 0), 0u) << capture.lines()[0];
  publish();  // nobody to tell; never blocks
  bridge_.reset();
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(ScriptingBridgeTest, ASlowSwitchNeverHoldsUpTheMainLoopsAnnouncements) {
  startBridge();
  router_.driver().hold(true);
  auto slow = std::async(std::launch::async, [this] {
    BusClient other(bus_.address());
    return other.trySet(outputPath(1), kOutputInterface, "Input", sdbus::Variant(std::int32_t{9}));
  });
  ASSERT_TRUE(router_.driver().waitForSwitches(1));
  // The bus thread is inside the driver now. The main loop's side of the bridge, a reload
  // seen through the forwarding view, must return all the same.
  class NullView : public MainWindowView {
   public:
    void setStatus(const std::string&, const std::string&) override {}
    void setColumns(const std::vector<TableColumn>&) override {}
    void setPopUpEntries(const std::vector<std::string>&) override {}
    void reloadTable() override { ++reloads; }
    int reloads = 0;
  } inner;
  ReloadForwardingView view(inner);
  view.setDoorbell(bridge_->doorbell());
  auto rings = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000; ++i) view.reloadTable();
  });
  ASSERT_EQ(rings.wait_for(test::kBusPatience), std::future_status::ready);
  EXPECT_EQ(inner.reloads, 10000);
  router_.driver().hold(false);
  EXPECT_TRUE(slow.get().ok());
  EXPECT_EQ(input(1), 9);
}

TEST_F(ScriptingBridgeTest, FloodingAndVanishingClientsLeaveTheServiceToTheOthers) {
  startBridge();
  {
    // Thousands of calls whose replies are never read, then gone without a word.
    auto flooder = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    auto proxy = sdbus::createProxy(*flooder, kServiceName, outputPath(2));
    for (int i = 0; i < 5000; ++i) {
      proxy->callMethodAsync("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withArguments(std::string(kOutputInterface), std::string("Input"))
          .uponReplyInvoke([](const sdbus::Error*, sdbus::Variant) {});
    }
  }
  // A switch whose caller disappears while the router is still busy with it.
  router_.driver().hold(true);
  {
    auto vanishing = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    auto proxy = sdbus::createProxy(*vanishing, kServiceName, outputPath(3));
    proxy->callMethodAsync("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(kOutputInterface), std::string("Input"), sdbus::Variant(std::int32_t{2}))
        .uponReplyInvoke([](const sdbus::Error*) {});
  }
  ASSERT_TRUE(router_.driver().waitForSwitches(1));
  router_.driver().hold(false);

  EXPECT_EQ(input(3), 2);
  EXPECT_TRUE(setInput(4, sdbus::Variant(std::int32_t{1})).ok());
  EXPECT_EQ(router_.driver().switches(), (std::vector<std::pair<int, int>>{{2, 1}, {3, 0}}));
  client_->ping(kRootPath);
}

}  // namespace
}  // namespace zirido
