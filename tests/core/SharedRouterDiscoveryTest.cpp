// The delegate's list of shared routers, driven by a scripted network.

#include <gtest/gtest.h>

#include "app/core/ApplicationDelegate.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

class SharedRouterDiscovery : public ::testing::Test {
 protected:
  SharedRouterDiscovery() : settings_(dir_.path() / "settings.json", center_), delegate_(settings_, center_) {
    ConsoleLog::setEchoToStderr(false);
    changes_ = center_.addObserver(kServicesChangedNotification, nullptr, [this](const Notification&) { ++posts_; });
    delegate_.setServiceDiscovery(&network_);
    delegate_.awakeFromNib();
  }
  ~SharedRouterDiscovery() override { ConsoleLog::setEchoToStderr(true); }

  static DiscoveredService service(const std::string& name) { return {name, "_matrixswitcher._tcp", "local"}; }

  ConsoleLog::Capture log_;
  test::TempDir dir_;
  NotificationCenter center_;
  SettingsStore settings_;
  ScriptedServiceDiscovery network_;
  ApplicationDelegate delegate_;
  ObserverToken changes_;
  int posts_ = 0;
};

TEST_F(SharedRouterDiscovery, FoundServicesAreResolvedToTheirLastUsableIPv4Address) {
  ASSERT_EQ(1u, network_.activeBrowsers().size());
  EXPECT_EQ("_matrixswitcher._tcp", network_.activeBrowsers()[0].type);
  network_.appear(service("Studio A"));
  delegate_.serviceFound(service("Studio A"));  // the same service found twice: one entry
  network_.appear(service("Studio B"));
  ASSERT_EQ(2u, delegate_.serversArray().size());
  EXPECT_EQ(3, posts_);
  const auto& a = *delegate_.serversArray()[0];
  EXPECT_EQ("Studio A", a.serverName());
  EXPECT_EQ("", a.serverAddress());
  EXPECT_TRUE(a.isPresent());
  EXPECT_FALSE(a.fromPreferences());
  ASSERT_EQ(2u, network_.pendingResolutions().size());
  EXPECT_EQ(std::chrono::milliseconds(10000), network_.pendingResolutions()[0].timeout);

  network_.answerResolution(service("Studio A"), ScriptedServiceDiscovery::resolvedAt(
                                                     {"192.0.2.7", "fe80::1%lo", "0.0.0.0", "198.51.100.3", "::1"}, 2028));
  EXPECT_EQ("198.51.100.3", a.serverAddress());
  network_.answerResolution(service("Studio B"), ScriptedServiceDiscovery::resolvedAt({"fe80::2%lo", "0.0.0.0"}, 2028));
  EXPECT_EQ("", delegate_.serversArray()[1]->serverAddress());

  EXPECT_EQ(0, delegate_.indexOfServerForName("Studio A"));
  EXPECT_EQ(1, delegate_.indexOfServerForName("Studio B"));
  EXPECT_EQ(-1, delegate_.indexOfServerForName("studio a"));
  EXPECT_EQ(0, delegate_.indexOfServerForIPAddress("198.51.100.3"));
  EXPECT_EQ(1, delegate_.indexOfServerForIPAddress(""));
  EXPECT_TRUE(delegate_.serversArrayContainsNetService(service("Studio B")));
  EXPECT_FALSE(delegate_.serversArrayContainsNetService(service("Studio C")));
  EXPECT_FALSE(delegate_.serversArrayContainsIPAddress("192.0.2.7"));
}

TEST_F(SharedRouterDiscovery, AnEntryInUseOutlivesItsServiceAndComesBackPresent) {
  network_.appear(service("Shared"));
  network_.appear(service("Idle"));
  auto shared = delegate_.serversArray()[0];
  int client = 0;
  shared->registerClient(&client, "driver 1");
  shared->registerClient(&client, "driver 1");
  EXPECT_TRUE(log_.contains("A new client has registered: driver 1"));
  posts_ = 0;

  network_.vanish(service("Shared"));
  network_.vanish(service("Idle"));
  ASSERT_EQ(1u, delegate_.serversArray().size());
  EXPECT_EQ(shared, delegate_.serversArray()[0]);
  EXPECT_FALSE(shared->isPresent());
  EXPECT_TRUE(log_.contains("ServerInfo Dealloc"));  // the idle one is gone
  EXPECT_EQ(2, posts_);

  delegate_.serviceRemoved(service("Never seen"));
  EXPECT_EQ(2, posts_);  // not in the list: nothing, no notification

  network_.appear(service("Shared"));
  ASSERT_EQ(1u, delegate_.serversArray().size());
  EXPECT_EQ(shared, delegate_.serversArray()[0]);
  EXPECT_TRUE(shared->isPresent());

  shared->unRegisterClient(&client, "driver 1");  // every registration of that client goes
  EXPECT_TRUE(log_.contains("A client has unregistered: driver 1"));
  EXPECT_FALSE(shared->isInUse());
}

TEST_F(SharedRouterDiscovery, AResolutionForAnEntryThatIsGoneIsDropped) {
  network_.appear(service("Staying"));
  network_.appear(service("Brief"));
  delegate_.serviceRemoved(service("Brief"));
  ASSERT_EQ(1u, delegate_.serversArray().size());
  const int posts = posts_;
  delegate_.serviceResolved(service("Brief"), ScriptedServiceDiscovery::resolvedAt({"192.0.2.1"}, 2028));
  // Applied to nobody: not to the entry that stays, and no entry comes back.
  ASSERT_EQ(1u, delegate_.serversArray().size());
  EXPECT_EQ("Staying", delegate_.serversArray()[0]->serverName());
  EXPECT_EQ("", delegate_.serversArray()[0]->serverAddress());
  EXPECT_EQ(-1, delegate_.indexOfServerForIPAddress("192.0.2.1"));
  EXPECT_EQ(posts, posts_);
}

}  // namespace
}  // namespace zirido
