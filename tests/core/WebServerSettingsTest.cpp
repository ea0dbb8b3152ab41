// The delegate's handling of its HTTP server: created from the settings, recreated only when
// the name or the port changes, and the failure alert with "Try again" and "Cancel".

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

struct Network {
  std::set<std::int32_t> takenPorts;
  std::vector<WebServerSettings> made;
  int stops = 0;
};

class FakeServer : public WebServerControl {
 public:
  FakeServer(Network& net, WebServerSettings settings) : net_(net), settings_(std::move(settings)) {}
  std::string netServiceName() const override { return settings_.netServiceName; }
  std::int32_t port() const override { return settings_.port; }
  bool isRunning() const override { return running_; }
  bool start() override { return running_ = !net_.takenPorts.count(settings_.port); }
  void stop() override {
    running_ = false;
    ++net_.stops;
  }

 private:
  Network& net_;
  WebServerSettings settings_;
  bool running_ = false;
};

// Answers each alert with the next scripted button, and can change the world meanwhile.
class ScriptedAlerts : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    shown.push_back(alert);
    auto [answer, meanwhile] = answers.front();
    answers.pop_front();
    if (meanwhile) meanwhile();
    return answer;
  }
  std::deque<std::pair<int, std::function<void()>>> answers;
  std::vector<Alert> shown;
};

class WebServerSettingsTest : public ::testing::Test {
 protected:
  WebServerSettingsTest() : settings_(dir_.path() / "settings.json", center_), delegate_(settings_, center_) {
    ConsoleLog::setEchoToStderr(false);
    delegate_.setAlertPresenter(&alerts_);
    delegate_.setWebServerFactory([this](const WebServerSettings& s) {
      net_.made.push_back(s);
      return std::make_unique<FakeServer>(net_, s);
    });
  }
  ~WebServerSettingsTest() override { ConsoleLog::setEchoToStderr(true); }

  ConsoleLog::Capture log_;
  test::TempDir dir_;
  NotificationCenter center_;
  SettingsStore settings_;
  ApplicationDelegate delegate_;
  Network net_;
  ScriptedAlerts alerts_;
};

TEST_F(WebServerSettingsTest, AFreePortStartsOneServerPublishedUnderTheHostName) {
  delegate_.applicationDidFinishLaunching();
  ASSERT_EQ(1u, net_.made.size());
  EXPECT_EQ(2028, net_.made[0].port);
  EXPECT_EQ("_matrixswitcher._tcp.", net_.made[0].netServiceType);
  EXPECT_EQ(defaultNetServiceName(), net_.made[0].netServiceName);
  EXPECT_EQ((std::map<std::string, std::string>{{"Version", ApplicationDelegate::versionString()}}),
            net_.made[0].txtRecord);
  EXPECT_TRUE(delegate_.webServer()->isRunning());
  EXPECT_TRUE(alerts_.shown.empty());

  delegate_.applyHTTPSettings();  // unchanged name and port: the running server stays
  EXPECT_EQ(1u, net_.made.size());
  EXPECT_EQ(0, net_.stops);

  settings_.set(keys::kNetServiceName, "Studio Router");
  delegate_.applyHTTPSettings();  // a new name: stopped, recreated, started
  ASSERT_EQ(2u, net_.made.size());
  EXPECT_EQ("Studio Router", net_.made[1].netServiceName);
  EXPECT_EQ(1, net_.stops);
  EXPECT_TRUE(delegate_.webServer()->isRunning());
}

TEST_F(WebServerSettingsTest, ATakenPortAsksAndTryAgainPicksUpTheFreedPort) {
  net_.takenPorts = {2028};
  alerts_.answers = {{0, nullptr}, {0, [&] { net_.takenPorts.clear(); }}};
  delegate_.applyHTTPSettings();
  ASSERT_EQ(2u, alerts_.shown.size());
  EXPECT_EQ(2u, log_.count("Failed to start HTTP Server on port:2028"));
  const Alert& alert = alerts_.shown[0];
  EXPECT_EQ("Could not start the web server", alert.title);
  EXPECT_EQ("Tessaray Zirido could not start the web server on port 2028 because it is invalid or already being used "
            "by another service. You should either stop the service that is using it or configure a different port "
            "number in the preferences.",
            alert.text);
  EXPECT_EQ((std::vector<std::string>{"Try again", "Cancel"}), alert.buttons);
  EXPECT_TRUE(alert.critical);
  EXPECT_EQ(1u, net_.made.size());  // the same server was started again
  EXPECT_TRUE(delegate_.webServer()->isRunning());
}

TEST_F(WebServerSettingsTest, CancelLeavesTheServerStoppedUntilTheNextApply) {
  net_.takenPorts = {2028};
  alerts_.answers = {{1, nullptr}};
  delegate_.applyHTTPSettings();
  ASSERT_EQ(1u, alerts_.shown.size());
  ASSERT_NE(nullptr, delegate_.webServer());
  EXPECT_FALSE(delegate_.webServer()->isRunning());

  settings_.set(keys::kHTTPPortNumber, 8080);  // the operator picks another port
  delegate_.applyHTTPSettings();
  EXPECT_EQ(1u, alerts_.shown.size());
  EXPECT_EQ(8080, delegate_.webServer()->port());
  EXPECT_TRUE(delegate_.webServer()->isRunning());
}

// Where nobody can answer, the program says so and tries again by itself with the settings
// of then.
class UnattendedAlerts : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    shown.push_back(alert);
    return 1;
  }
  bool canAsk() const override { return false; }
  std::vector<Alert> shown;
};

TEST_F(WebServerSettingsTest, UnattendedTheStartIsTriedAgainNowAndThen) {
  UnattendedAlerts unattended;
  test::LoopThread loop;
  delegate_.setAlertPresenter(&unattended);
  delegate_.setRunLoop(&loop.loop);
  delegate_.setHTTPRetryInterval(std::chrono::milliseconds(20));
  net_.takenPorts = {2028, 2030};
  loop.sync([&] { delegate_.applyHTTPSettings(); });
  ASSERT_TRUE(loop.waitUntil([&] { return unattended.shown.size() >= 3; }));
  EXPECT_EQ("Could not start the web server", unattended.shown[0].title);
  // The operator moves the port meanwhile: the next try takes it, and still fails; then frees it.
  loop.sync([&] { settings_.set(keys::kHTTPPortNumber, 2030); });
  ASSERT_TRUE(loop.waitUntil([&] { return log_.contains("Failed to start HTTP Server on port:2030"); }));
  loop.sync([&] { net_.takenPorts.clear(); });
  ASSERT_TRUE(loop.waitUntil([&] { return delegate_.webServer() && delegate_.webServer()->isRunning(); }));
  std::size_t shownWhenRunning = 0;
  loop.sync([&] { shownWhenRunning = unattended.shown.size(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop.sync([&] {
    EXPECT_EQ(shownWhenRunning, unattended.shown.size());  // no more tries once it runs
    EXPECT_EQ(2030, delegate_.webServer()->port());
    delegate_.stopWebServer();
  });
}

}  // namespace
}  // namespace zirido
