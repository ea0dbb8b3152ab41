// The settings window's list of router-sharing servers follows discovery while the window is
// open (found, resolved, removed), and choosing an entry stores its name and re-opens the
// connection, even when the list changed under the user's click.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/core/PreferenceWindowController.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

class ServerListView : public PreferenceWindowView {
 public:
  void setPopUpItems(PreferencePopUp list, const std::vector<PopUpItem>& items) override {
    if (list != PreferencePopUp::TcpServer) return;
    std::lock_guard lock(mutex_);
    items_ = items;
    ++fills_;
  }
  void selectPopUpItem(PreferencePopUp list, int index) override {
    if (list != PreferencePopUp::TcpServer) return;
    std::lock_guard lock(mutex_);
    selected_ = index;
  }
  void setMethodButton(MethodButton) override {}
  void setControlEnabled(PreferenceControl, bool) override {}
  void setFieldText(PreferenceField, const std::string&) override {}
  void reloadTables() override {}
  void showWindow() override {}

  // The titles as shown, "-" for the separator and "(title)" for a disabled entry.
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : items_) out.push_back(item.separator ? "-" : item.enabled ? item.title : "(" + item.title + ")");
    return out;
  }
  int selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
  }
  int fills() const {
    std::lock_guard lock(mutex_);
    return fills_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PopUpItem> items_;
  int selected_ = -1;
  int fills_ = 0;
};

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    settings_ = std::make_unique<SettingsStore>(dir_.path() / "settings.json", center_);
    delegate_ = std::make_unique<ApplicationDelegate>(*settings_, center_);
    settings_->set(keys::kTcpServerName, "Studio B");
    PreferenceSources sources;
    sources.serialPorts = [] { return std::vector<std::string>{}; };
    sources.servers = [this] {
      std::vector<ServerListEntry> servers;
      for (const auto& server : delegate_->serversArray()) servers.push_back({server->serverName(), server->isPresent()});
      return servers;
    };
    loop_.call([&] {
      prefs_ = std::make_unique<PreferenceWindowController>(loop_.loop(), *settings_, *delegate_, view_,
                                                            std::move(sources), dir_.path() / "Plugins", center_);
      prefs_->windowDidLoad();
    });
    connectionChanges_ = center_.addObserver(kConnectionChangedNotification, nullptr,
                                             [this](const Notification&) { ++connectionChanged_; });
  }

  void TearDown() override {
    loop_.call([&] {
      prefs_.reset();
      delegate_.reset();
    });
  }

  static DiscoveredService service(const std::string& name) { return {name, "_matrixswitcher._tcp", "local"}; }

  void found(const std::string& name) {
    loop_.call([&] { delegate_->serviceFound(service(name)); });
  }
  void removed(const std::string& name) {
    loop_.call([&] { delegate_->serviceRemoved(service(name)); });
  }
  bool shows(const std::vector<std::string>& want) {
    return test::eventually([&] { return view_.shown() == want; });
  }

  test::TempDir dir_;
  NotificationCenter center_;
  test::LoopThread loop_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  ServerListView view_;
  std::unique_ptr<PreferenceWindowController> prefs_;
  std::atomic<int> connectionChanged_{0};
  ObserverToken connectionChanges_;
};

TEST_F(ServerListTest, TheListFollowsDiscoveryWhileTheWindowIsOpen) {
  ASSERT_TRUE(shows({"None"}));
  EXPECT_EQ(view_.selected(), 0);

  found("Studio A");
  ASSERT_TRUE(shows({"None", "-", "Studio A"}));
  EXPECT_EQ(view_.selected(), 0);  // the stored "Studio B" is not there yet

  found("Studio B");
  ASSERT_TRUE(shows({"None", "-", "Studio A", "Studio B"}));
  ASSERT_TRUE(test::eventually([&] { return view_.selected() == 3; }));

  // A resolution refreshes the list as well.
  const int fills = view_.fills();
  loop_.call([&] {
    ResolveResult result;
    result.resolved = true;
    result.port = 4000;
    result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", 4000, 0}};
    delegate_->serviceResolved(service("Studio B"), result);
  });
  ASSERT_TRUE(test::eventually([&] { return view_.fills() > fills; }));

  // Gone and not in use: removed from the list; in use: shown disabled.
  removed("Studio A");
  ASSERT_TRUE(shows({"None", "-", "Studio B"}));
  ASSERT_TRUE(test::eventually([&] { return view_.selected() == 2; }));
  loop_.call([&] { delegate_->serversArray().at(0)->registerClient(this, "test client"); });
  removed("Studio B");
  ASSERT_TRUE(shows({"None", "-", "(Studio B)"}));
  found("Studio B");
  ASSERT_TRUE(shows({"None", "-", "Studio B"}));
  loop_.call([&] { delegate_->serversArray().at(0)->unRegisterClient(this, "test client"); });
}

TEST_F(ServerListTest, ChoosingAServerStoresItsNameAndReopensEvenAfterTheListMoved) {
  found("Studio A");
  found("Studio C");
  ASSERT_TRUE(shows({"None", "-", "Studio A", "Studio C"}));

  loop_.call([&] { prefs_->tcpIpPopUpButtonChanged(3, "Studio C"); });
  EXPECT_EQ(settings_->string(keys::kTcpServerName), "Studio C");
  EXPECT_EQ(connectionChanged_, 1);

  // The user clicked "Studio C" at place 3 of the list as it was; "Studio A" went meanwhile.
  removed("Studio A");
  ASSERT_TRUE(shows({"None", "-", "Studio C"}));
  loop_.call([&] { prefs_->tcpIpPopUpButtonChanged(3, "Studio C"); });
  EXPECT_EQ(settings_->string(keys::kTcpServerName), "Studio C");
  EXPECT_EQ(connectionChanged_, 2);

  // A server that is gone entirely cannot be chosen: nothing is stored or re-opened.
  loop_.call([&] { prefs_->tcpIpPopUpButtonChanged(2, "Studio A"); });
  EXPECT_EQ(settings_->string(keys::kTcpServerName), "Studio C");
  EXPECT_EQ(connectionChanged_, 2);

  loop_.call([&] { prefs_->tcpIpPopUpButtonChanged(0, "None"); });
  EXPECT_EQ(settings_->string(keys::kTcpServerName), "None");
  EXPECT_EQ(connectionChanged_, 3);
}

}  // namespace
}  // namespace zirido
