// The Videohubs announced on the network (VideohubDirectory) with a scripted DNS-SD, and the
// method-2 driver opening by such a name against router-sim videohub on loopback: found,
// moved, gone, and names that lead nowhere.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/drivers/videohub/VideohubDirectory.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

using test::LoopThread;
using test::MatrixChangedRecorder;
using test::SimProcess;

// Builds the record the scripted network announces, always in the "local" domain, so records
// differ only by name and type; answer() and the look-ups compare whole records.
DiscoveredService announced(const std::string& name, const std::string& type) { return {name, type, "local"}; }

std::vector<std::string> hubSimArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(VideohubTarget, TheFirstUsableIPv4AddressElseIPv6) {
  struct Case {
    const char* what;
    ResolveResult result;
    std::optional<std::string> target;
  };
  // A default result with only an error set stands for a look-up that failed.
  ResolveResult unresolved;
  unresolved.error = "timed out";
  auto portZero = ScriptedServiceDiscovery::resolvedAt({"127.0.0.1"}, 0);
  const Case cases[] = {
      {"IPv4 after IPv6", ScriptedServiceDiscovery::resolvedAt({"::1", "127.0.0.1"}, 5000), "127.0.0.1:5000"},
      {"the unspecified IPv4 address is skipped", ScriptedServiceDiscovery::resolvedAt({"0.0.0.0", "::1"}, 9990),
       "[::1]:9990"},
      {"link-local IPv6 keeps its scope", ScriptedServiceDiscovery::resolvedAt({"fe80::1%lo"}, 9990),
       "[fe80::1%lo]:9990"},
      {"no usable address", ScriptedServiceDiscovery::resolvedAt({"0.0.0.0", "::"}, 9990), std::nullopt},
      {"no address at all", ScriptedServiceDiscovery::resolvedAt({}, 9990), std::nullopt},
      {"port 0", portZero, std::nullopt},
      {"not resolved", unresolved, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.target, videohubTarget(c.result)) << c.what;
}

// A directory over a scripted network, on its own loop, installed as the process's one.
class VideohubDirectoryTest : public ::testing::Test {
 protected:
  // The directory is built and started on the loop thread, and only then published with
  // setCurrent, so a driver that looks a name up finds a directory that is already browsing.
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    // Counts every kVideohubsChangedNotification; the counter is atomic because the tests read it
    // on their own thread while the network is driven on the loop.
    changes_ = center_.addObserver(kVideohubsChangedNotification, nullptr, [this](const Notification&) { ++changes; });
    loop_.call([&] {
      directory_ = std::make_shared<VideohubDirectory>(loop_.loop(), &network_, center_);
      directory_->start();
    });
    VideohubDirectory::setCurrent(directory_);
  }
  // Undoes SetUp in reverse: the directory is unpublished first, the recorder goes before its
  // driver, and driver and directory are released on the loop where they were used.
  void TearDown() override {
    VideohubDirectory::setCurrent(nullptr);
    recorder_.reset();
    loop_.call([&] {
      driver_.reset();
      directory_.reset();
    });
    ConsoleLog::setEchoToStderr(true);
  }

  // loop_.call runs the lambda and returns only after it, so names() or a count read on the next
  // line already sees the announcement.
  void appear(const DiscoveredService& s) {
    loop_.call([&] { network_.appear(s); });
  }
  void vanish(const DiscoveredService& s) {
    loop_.call([&] { network_.vanish(s); });
  }
  std::vector<std::string> names() { return directory_->names(); }

  // Each call replaces the fixture's driver and recorder, so a loop over cases gets a fresh driver
  // every round.
  std::shared_ptr<VideohubMatrixZiridoer> makeDriver() {
    driver_ = std::make_shared<VideohubMatrixZiridoer>(loop_.loop(), center_);
    recorder_ = std::make_unique<MatrixChangedRecorder>(center_, driver_.get());
    return driver_;
  }
  // Waits for the driver's look-up of `s` and answers it on the loop.
  void answer(const DiscoveredService& s, const ResolveResult& result) {
    // The driver's look-up is asked asynchronously, so this polls on the loop until a pending
    // resolution for `s` exists; answering earlier would match nothing and answerResolution would
    // return 0.
    ASSERT_TRUE(test::eventually([&] {
      bool pending = false;
      loop_.call([&] {
        for (const auto& r : network_.pendingResolutions()) pending = pending || r.service == s;
      });
      return pending;
    }));
    loop_.call([&] { EXPECT_EQ(1u, network_.answerResolution(s, result)); });
  }
  // Prefix matching lets a test ignore error text it cannot predict, such as the reason after a
  // colon.
  bool consoleHas(const std::string& prefix) {
    return test::eventually([&] {
      for (const auto& line : console_.lines())
        if (line.starts_with(prefix)) return true;
      return false;
    });
  }

  // Declared first, so it is built before and destroyed after everything that logs.
  ConsoleLog::Capture console_;
  NotificationCenter center_;
  ScriptedServiceDiscovery network_;
  // Declared after the network and centre, so it is destroyed before them.
  LoopThread loop_;
  std::shared_ptr<VideohubDirectory> directory_;
  std::shared_ptr<VideohubMatrixZiridoer> driver_;
  std::unique_ptr<MatrixChangedRecorder> recorder_;
  ObserverToken changes_;
  std::atomic<int> changes{0};
};

// Three announcements give two changes: the same name under both types counts once, and the names
// come back sorted, Studio A before Studio B though announced second.
TEST_F(VideohubDirectoryTest, BrowsesBothTypesAndListsEachNameOnce) {
  std::vector<std::string> types;
  loop_.call([&] {
    for (const auto& b : network_.activeBrowsers()) types.push_back(b.type);
  });
  EXPECT_EQ((std::vector<std::string>{"_videohub._tcp", "_blackmagic._tcp"}), types);

  appear(announced("Studio B", "_videohub._tcp"));
  appear(announced("Studio A", "_blackmagic._tcp"));
  appear(announced("Studio A", "_videohub._tcp"));
  EXPECT_EQ((std::vector<std::string>{"Studio A", "Studio B"}), names());
  EXPECT_EQ(2, changes.load()) << "a name announced twice is one change";

  // A name stays while any of its announcements does.
  vanish(announced("Studio A", "_videohub._tcp"));
  // One of Studio A's two announcements remains, so the name stays and no change is posted; the
  // count only reaches 3 at the next withdrawal.
  EXPECT_EQ((std::vector<std::string>{"Studio A", "Studio B"}), names());
  vanish(announced("Studio A", "_blackmagic._tcp"));
  EXPECT_EQ((std::vector<std::string>{"Studio B"}), names());
  EXPECT_EQ(3, changes.load());
  // The removal of a name never seen changes nothing.
  vanish(announced("Studio C", "_videohub._tcp"));
  EXPECT_EQ(3, changes.load());
}

TEST_F(VideohubDirectoryTest, AnAnnouncedNameIsResolvedThroughVideohubTypeAndConnected) {
  SimProcess sim(hubSimArgs({"--inputs", "3", "--outputs", "5"}));
  ASSERT_NE(sim.port(), 0);
  appear(announced("Studio Hub", "_blackmagic._tcp"));
  appear(announced("Studio Hub", "_videohub._tcp"));
  auto driver = makeDriver();
  // Not connected until the Videohub found under that name has answered.
  loop_.call([&] { EXPECT_FALSE(driver->openPort("Studio Hub")); });
  // The core refreshes right after opening; that must not start a second look-up.
  loop_.call([&] { driver->refresh(); });
  // The scripted network is read on the loop, where the driver uses it.
  std::size_t asked = 0;
  loop_.call([&] { asked = network_.resolveRequestCount(); });
  EXPECT_EQ(1u, asked);
  answer(announced("Studio Hub", "_videohub._tcp"),
         ScriptedServiceDiscovery::resolvedAt({"::1", "127.0.0.1"}, sim.port()));
  // Five outputs shows the dump came from this sim, and isConnected turns true only after it.
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfOutputs() == 5 && driver->isConnected(); }));
  EXPECT_TRUE(consoleHas("Videohub \"Studio Hub\" found on the network at 127.0.0.1:" + std::to_string(sim.port())));
  EXPECT_EQ(driver->ipAddress(), "Studio Hub") << "the setting, not where it resolved";
}

// Two sims on different ports stand for one hub before and after a move; the first exits at the
// end of its block, which ends the driver's link.
TEST_F(VideohubDirectoryTest, AVideohubThatMovedIsFoundWhereItIsNow) {
  const auto hub = announced("Studio Hub", "_videohub._tcp");
  appear(hub);
  auto driver = makeDriver();
  {
    SimProcess first(hubSimArgs({"--inputs", "3", "--outputs", "3"}));
    loop_.call([&] { driver->openPort("Studio Hub"); });
    answer(hub, ScriptedServiceDiscovery::resolvedAt({"127.0.0.1"}, first.port()));
    ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfOutputs() == 3 && driver->isConnected(); }));
  }  // the router goes away
  vanish(hub);
  ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isOpen(); }));

  SimProcess second(hubSimArgs({"--inputs", "7", "--outputs", "2"}));
  appear(hub);
  // The core's reconnection reopens it; the name is looked up again, not the old address.
  loop_.call([&] { driver->openPort(driver->ipAddress()); });
  answer(hub, ScriptedServiceDiscovery::resolvedAt({"127.0.0.1"}, second.port()));
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfInputs() == 7 && driver->isConnected(); }));
  // The second sim's first client shows the new connection reached the new router.
  EXPECT_TRUE(second.waitForLine("client 1 connected"));
}

TEST_F(VideohubDirectoryTest, NamesThatLeadNowhereCloseTheDriverWithOneLine) {
  const auto hub = announced("Studio Hub", "_videohub._tcp");
  appear(hub);
  struct Case {
    const char* name;
    std::function<void()> network;  // what the look-up meets
    std::string line;
  };
  // Resolves, but only to the unspecified address, so videohubTarget gives no target.
  ResolveResult zeroOnly = ScriptedServiceDiscovery::resolvedAt({"0.0.0.0"}, 9990);
  // Each case opens a fresh driver, lets the network fail its own way, and expects exactly one
  // console line even after a refresh meets the same failure; the time-out line is matched only up
  // to its colon.
  const Case cases[] = {
      {"Studio Hub",
       [&] {
         // timeOutResolution returns how many pending look-ups it failed; it is polled until the
         // driver's request exists and exactly one is timed out.
         ASSERT_TRUE(test::eventually([&] {
           std::size_t failed = 0;
           loop_.call([&] { failed = network_.timeOutResolution(hub); });
           return failed == 1;
         }));
       },
       "The Videohub \"Studio Hub\" announced on the network could not be reached: "},
      {"Studio Hub", [&] { answer(hub, zeroOnly); },
       "The Videohub \"Studio Hub\" announced on the network could not be reached: it resolved to no address"},
      {"No Such Hub", [] {},
       "No Videohub named \"No Such Hub\" is announced on the network, and no host has that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    console_.clear();
    auto driver = makeDriver();
    loop_.call([&] { driver->openPort(c.name); });
    // Runs after openPort, so the look-up it waits on has been asked; for "No Such Hub" there is
    // nothing to answer.
    c.network();
    ASSERT_TRUE(recorder_->waitUntil([&] { return !driver->isOpen(); }));
    EXPECT_FALSE(driver->isConnected());
    EXPECT_TRUE(consoleHas(c.line)) << ::testing::PrintToString(console_.lines());
    // Trying again while nothing changed costs no further line.
    const auto before = console_.lines().size();
    loop_.call([&] { driver->refresh(); });
    c.network();
    // The second notification from this case's recorder marks the close after the refresh.
    ASSERT_TRUE(recorder_->waitForCount(2));
    EXPECT_FALSE(driver->isOpen());
    std::size_t said = 0;
    for (const auto& line : console_.lines()) said += line.starts_with(c.line) ? 1 : 0;
    // `before` is printed only to help read a failure.
    EXPECT_EQ(1u, said) << before;
    // Recorder before driver, and the driver released on the loop, as in TearDown.
    recorder_.reset();
    loop_.call([&] { driver_.reset(); });
  }
}

// A host:port that matches no announced name connects directly, so no resolution is requested
// while the unrelated Studio Hub stays announced.
TEST_F(VideohubDirectoryTest, ATypedHostNameStillOpensWhenNothingHasThatName) {
  SimProcess sim(hubSimArgs({"--inputs", "3", "--outputs", "4"}));
  appear(announced("Studio Hub", "_videohub._tcp"));
  auto driver = makeDriver();
  // False because the attempt is under way, not yet connected.
  loop_.call([&] { EXPECT_FALSE(driver->openPort("localhost:" + std::to_string(sim.port()))); });
  ASSERT_TRUE(recorder_->waitUntil([&] { return driver->numberOfOutputs() == 4 && driver->isConnected(); }));
  std::size_t asked = 0;
  loop_.call([&] { asked = network_.resolveRequestCount(); });
  EXPECT_EQ(0u, asked);
}

}  // namespace
}  // namespace zirido
