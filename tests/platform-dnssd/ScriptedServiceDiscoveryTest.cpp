// The scripted network that the core's tests use must behave like the daemon where the core
// can tell: one found per service, removed only after found, one answer per resolution,
// nothing from inside a call, silence after a handle is gone.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;

const DiscoveredService kStudio{"Studio A", "_matrixswitcher._tcp", "local"};
const DiscoveredService kOther{"Studio B", "_matrixswitcher._tcp", "local"};
const DiscoveredService kWeb{"Studio A", "_http._tcp", "local"};

class ScriptedDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }

  std::unique_ptr<ServiceBrowser> browse(const std::string& type, const std::string& domain = "") {
    auto result = network_.browse(type, domain, BrowseEvents{
        [this](const DiscoveredService& s) { events_.push_back("found " + s.name + " " + s.type); },
        [this](const DiscoveredService& s) { events_.push_back("removed " + s.name + " " + s.type); }});
    EXPECT_TRUE(result) << result.error;
    return std::move(result.handle);
  }

  std::unique_ptr<ServiceResolution> resolve(const DiscoveredService& service) {
    return network_.resolve(service, 10s, [this](const DiscoveredService& s, const ResolveResult& r) {
      events_.push_back("resolve " + s.name + (r.resolved ? " ok" : " failed: " + r.error));
      results_.push_back(r);
    });
  }

  std::unique_ptr<ServicePublication> publish(const std::string& name) {
    auto result = network_.publish(PublishRequest{"_matrixswitcher._tcp.", "", name, 2028, {{"Version", "3.1"}}},
                                   PublicationEvents{
                                       [this](const std::string& as) { events_.push_back("registered " + as); },
                                       [this](const std::string& e) { events_.push_back("failed " + e); }});
    EXPECT_TRUE(result) << result.error;
    return std::move(result.handle);
  }

  ScriptedServiceDiscovery network_;
  std::vector<std::string> events_;
  std::vector<ResolveResult> results_;
};

using Events = std::vector<std::string>;

TEST_F(ScriptedDiscoveryTest, BrowserHearsItsOwnTypeOnceUntilTheServiceGoes) {
  auto browser = browse("_matrixswitcher._tcp.");
  ASSERT_EQ(network_.activeBrowsers().size(), 1u);
  EXPECT_EQ(network_.activeBrowsers()[0].type, "_matrixswitcher._tcp");

  EXPECT_EQ(network_.appear(kStudio), 1u);
  EXPECT_EQ(network_.appear(kStudio), 1u);  // seen again: no news
  EXPECT_EQ(network_.appear(kWeb), 0u);
  EXPECT_EQ(network_.appear(kOther), 1u);
  EXPECT_EQ(network_.vanish(kStudio), 1u);
  EXPECT_EQ(network_.vanish(kStudio), 0u);  // gone already
  EXPECT_EQ(network_.vanish(kWeb), 0u);

  EXPECT_EQ(events_, (Events{"found Studio A _matrixswitcher._tcp", "found Studio B _matrixswitcher._tcp",
                             "removed Studio A _matrixswitcher._tcp"}));
}

TEST_F(ScriptedDiscoveryTest, BrowserOfADomainHearsOnlyThatDomain) {
  auto browser = browse("_matrixswitcher._tcp", "example.org.");
  EXPECT_EQ(network_.appear(kStudio), 0u);
  EXPECT_EQ(network_.appear(DiscoveredService{"Far", "_matrixswitcher._tcp", "example.org"}), 1u);
  EXPECT_EQ(events_, (Events{"found Far _matrixswitcher._tcp"}));
}

TEST_F(ScriptedDiscoveryTest, DestroyedBrowserHearsNothing) {
  auto browser = browse("_matrixswitcher._tcp.");
  browser.reset();
  EXPECT_TRUE(network_.activeBrowsers().empty());
  EXPECT_EQ(network_.appear(kStudio), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ScriptedDiscoveryTest, BrowserDestroyedByAnotherCallbackIsNotCalledAfterwards) {
  std::unique_ptr<ServiceBrowser> second;
  auto first = network_.browse("_matrixswitcher._tcp.", "",
                               BrowseEvents{[&](const DiscoveredService&) {
                                              events_.push_back("first");
                                              second.reset();
                                            },
                                            {}});
  second = browse("_matrixswitcher._tcp.");
  network_.appear(kStudio);
  EXPECT_EQ(events_, (Events{"first"}));
}

TEST_F(ScriptedDiscoveryTest, ResolutionIsAnsweredOnceAsScripted) {
  auto resolution = resolve(kStudio);
  EXPECT_TRUE(events_.empty());  // never from inside resolve()
  ASSERT_EQ(network_.pendingResolutions().size(), 1u);
  EXPECT_EQ(network_.pendingResolutions()[0].service, kStudio);
  EXPECT_EQ(network_.pendingResolutions()[0].timeout, 10s);
  EXPECT_EQ(network_.resolveRequestCount(), 1u);

  EXPECT_EQ(network_.answerResolution(kOther, ScriptedServiceDiscovery::resolvedAt({"192.0.2.9"}, 2028)), 0u);
  const auto answer = ScriptedServiceDiscovery::resolvedAt({"192.0.2.7", "2001:db8::7"}, 2028, {{"Version", "2"}});
  EXPECT_EQ(network_.answerResolution(kStudio, answer), 1u);
  EXPECT_EQ(network_.answerResolution(kStudio, answer), 0u);

  EXPECT_EQ(events_, (Events{"resolve Studio A ok"}));
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_EQ(results_[0].addresses.size(), 2u);
  EXPECT_EQ(results_[0].addresses[0].address, "192.0.2.7");
  EXPECT_EQ(results_[0].addresses[0].family, SocketAddress::Family::IPv4);
  EXPECT_EQ(results_[0].addresses[1].family, SocketAddress::Family::IPv6);
  EXPECT_EQ(results_[0].txt.at("Version"), "2");
  EXPECT_TRUE(network_.pendingResolutions().empty());
}

TEST_F(ScriptedDiscoveryTest, ResolutionFailsOrTimesOut) {
  auto a = resolve(kStudio);
  auto b = resolve(kOther);
  EXPECT_EQ(network_.failResolution(kStudio, "gone"), 1u);
  EXPECT_EQ(network_.timeOutResolution(kOther), 1u);
  EXPECT_EQ(events_, (Events{"resolve Studio A failed: gone", "resolve Studio B failed: no answer within the time-out"}));
}

TEST_F(ScriptedDiscoveryTest, DestroyedResolutionIsNeverAnswered) {
  auto resolution = resolve(kStudio);
  resolution.reset();
  EXPECT_TRUE(network_.pendingResolutions().empty());
  EXPECT_EQ(network_.answerResolution(kStudio, ScriptedServiceDiscovery::resolvedAt({"192.0.2.7"}, 1)), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ScriptedDiscoveryTest, PublicationIsRegisteredRenamedAndWithdrawn) {
  ConsoleLog::Capture capture;
  auto publication = publish("Studio A");
  EXPECT_TRUE(events_.empty());  // never from inside publish()
  ASSERT_EQ(network_.publications().size(), 1u);
  const auto record = network_.publications()[0];
  EXPECT_EQ(record.type, "_matrixswitcher._tcp");
  EXPECT_EQ(record.name, "Studio A");
  EXPECT_EQ(record.port, 2028);
  EXPECT_EQ(record.txt, (TxtRecord{{"Version", "3.1"}}));
  EXPECT_EQ(publication->state(), ServicePublication::State::Registering);

  EXPECT_EQ(network_.confirmPublications(), 1u);
  EXPECT_EQ(publication->state(), ServicePublication::State::Registered);

  EXPECT_TRUE(network_.collide("Studio A"));
  EXPECT_EQ(publication->name(), "Studio A #2");
  EXPECT_EQ(publication->state(), ServicePublication::State::Registering);
  EXPECT_EQ(capture.count("DNS-SD: the service name \"Studio A\" is already in use on the network; publishing as "
                          "\"Studio A #2\""),
            1u);
  EXPECT_EQ(network_.confirmPublications(), 1u);
  EXPECT_EQ(events_, (Events{"registered Studio A", "registered Studio A #2"}));

  publication.reset();
  EXPECT_TRUE(network_.publications().empty());
  EXPECT_FALSE(network_.collide("Studio A #2"));
}

TEST_F(ScriptedDiscoveryTest, SecondPublicationOfANameTakesTheNextOne) {
  ConsoleLog::Capture capture;
  auto first = publish("Studio A");
  auto second = publish("Studio A");
  EXPECT_EQ(first->name(), "Studio A");
  EXPECT_EQ(second->name(), "Studio A #2");
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(ScriptedDiscoveryTest, RejectedPublicationFailsForGood) {
  auto publication = publish("Studio A");
  EXPECT_TRUE(network_.rejectPublication("Studio A", "Not permitted"));
  EXPECT_EQ(publication->state(), ServicePublication::State::Failed);
  EXPECT_EQ(publication->error(), "Not permitted");
  EXPECT_EQ(network_.confirmPublications(), 0u);
  EXPECT_EQ(events_, (Events{"failed Not permitted"}));
}

TEST_F(ScriptedDiscoveryTest, InvalidRequestsAreRefusedWithTheReason) {
  auto publication = network_.publish(PublishRequest{"_matrixswitcher", "", "Studio", 2028, {}});
  EXPECT_FALSE(publication);
  EXPECT_FALSE(publication.error.empty());
  auto browser = network_.browse("", "", {});
  EXPECT_FALSE(browser);
  EXPECT_TRUE(network_.publications().empty());
}

TEST_F(ScriptedDiscoveryTest, LosingTheDaemonSaysSoOnceAndEndsWhatDependsOnIt) {
  ConsoleLog::Capture capture;
  auto browser = browse("_matrixswitcher._tcp.");
  auto publication = publish("Studio A");
  network_.confirmPublications();
  network_.appear(kStudio);
  auto resolution = resolve(kStudio);
  events_.clear();

  network_.setAvailable(false);
  network_.setAvailable(false);
  EXPECT_FALSE(network_.available());
  EXPECT_EQ(capture.count("DNS-SD is not available: avahi-daemon is not running; running without service discovery"),
            1u);
  EXPECT_EQ(events_, (Events{"removed Studio A _matrixswitcher._tcp", "resolve Studio A failed: DNS-SD is not available"}));
  EXPECT_EQ(publication->state(), ServicePublication::State::Waiting);
  EXPECT_EQ(network_.appear(kStudio), 0u);

  auto later = publish("Studio B");
  EXPECT_EQ(later->state(), ServicePublication::State::Waiting);

  network_.setAvailable(true);
  EXPECT_EQ(publication->state(), ServicePublication::State::Registering);
  EXPECT_EQ(later->state(), ServicePublication::State::Registering);
  EXPECT_EQ(network_.appear(kStudio), 1u);
}

TEST_F(ScriptedDiscoveryTest, HandlesOutlivingTheNetworkStaySilent) {
  std::unique_ptr<ServiceBrowser> browser;
  std::unique_ptr<ServiceResolution> resolution;
  std::unique_ptr<ServicePublication> publication;
  {
    ScriptedServiceDiscovery network;
    browser = network.browse("_matrixswitcher._tcp", "", {}).handle;
    resolution = network.resolve(kStudio, 1s, {});
    publication = network.publish(PublishRequest{"_matrixswitcher._tcp", "", "Gone", 1, {}}).handle;
  }
  EXPECT_EQ(publication->name(), "Gone");
  browser.reset();
  resolution.reset();
  publication.reset();
}

}  // namespace
}  // namespace zirido
