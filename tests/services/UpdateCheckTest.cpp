// The update check: reading versions, choosing the latest, the decision and its texts, and
// the whole check against a feed served over loopback HTTP, including feeds that misbehave.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/core/MainWindowView.hpp"
#include "app/services/QuorvelApplication.hpp"
#include "app/services/VersionCheck.hpp"
#include "tests/services/FeedServer.hpp"
#include "tests/services/ServicesTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::FeedServer;

// splitVersion and then readDigit turn text into numbers. Missing parts read 0 and a fourth part
// is ignored. A 'b' starts the beta number and sets isBeta even without digits. Spaces are
// skipped, non-digits read 0, and a number past INT32_MAX is held at INT32_MAX.
TEST(VersionReading, ReadsMajorMinorPatchAndBeta) {
  struct Case {
    const char* text;
    std::int32_t major, minor, patch, beta;
    bool isBeta;
  };
  const Case cases[] = {
      {"3.1", 3, 1, 0, 0, false},      {"3.1.2", 3, 1, 2, 0, false},   {"3.2b4", 3, 2, 0, 4, true},
      {"3.1.2b1", 3, 1, 2, 1, true},   {"", 0, 0, 0, 0, false},        {"3", 3, 0, 0, 0, false},
      {"3.1.2.9", 3, 1, 2, 0, false},  {"x.y", 0, 0, 0, 0, false},     {"3.2b", 3, 2, 0, 0, true},
      {"10.11.12", 10, 11, 12, 0, false}, {" 4 .5", 4, 5, 0, 0, false}, {"99999999999.1", INT32_MAX, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AppVersion v = readDigit(splitVersion(c.text));
    EXPECT_EQ(c.major, v.major);
    EXPECT_EQ(c.minor, v.minor);
    EXPECT_EQ(c.patch, v.patch);
    EXPECT_EQ(c.beta, v.betaNumber);
    EXPECT_EQ(c.isBeta, v.isBeta);
  }
  // An empty list of parts gives major 0.
  EXPECT_EQ(0, readDigit({}).major);
}

// compareAppVersion returns the greater of two versions by major, minor, patch and then beta
// number. An absent beta number counts as 0, so 3.2b5 beats 3.2 (5 > 0). When all numbers are
// equal the first argument is returned, so 3.1 against 3.1.0 gives 3.1.
TEST(VersionReading, TheGreaterDecidesByMajorMinorPatchThenBetaAndTheFirstWinsATie) {
  // The version text is kept so that the winner can be identified by its string.
  auto v = [](const char* text) {
    AppVersion version = readDigit(splitVersion(text));
    version.versionString = text;
    return version;
  };
  struct Case {
    const char* first;
    const char* second;
    const char* greater;
  };
  const Case cases[] = {
      {"3.1", "3.0.5", "3.1"},   {"3.1", "3.1.2", "3.1.2"}, {"3.2b5", "3.2", "3.2b5"},
      {"4.0", "3.9.9", "4.0"},   {"3.1", "3.1.0", "3.1"},   {"3.1.0", "3.1", "3.1.0"},
      {"3.2b1", "3.2.0b1", "3.2b1"}, {"3.2.1", "3.1.5", "3.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    const AppVersion a = v(c.first), b = v(c.second);
    EXPECT_EQ(c.greater, compareAppVersion(a, b).versionString);
  }
}

// The check as a program runs it, against the loopback feed.
class UpdateCheck : public ::testing::Test {
 protected:
  // Keeps the activation callback so a test can run it later, as a click would.
  struct Posted {
    VersionNotification notification;
    std::function<void()> onActivate;
  };
  // Records notifications under a mutex, because posting may happen on the check's thread while
  // the test reads.
  class RecordingNotifier : public UserNotifier {
   public:
    void post(const VersionNotification& n, std::function<void()> onActivate) override {
      std::lock_guard lock(mutex);
      posted.push_back({n, std::move(onActivate)});
    }
    std::mutex mutex;
    std::vector<Posted> posted;
  };
  // Any modal alert fails the test; the check is expected to report through the notifier alone.
  class NoAlerts : public AlertPresenter {
   public:
    int runModal(const Alert& alert) override {
      ADD_FAILURE() << alert.title;
      return 0;
    }
  };

  // The application's state files go under the temporary folder.
  UpdateCheck() { ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1); }

  // Runs one launch's check with this running version on this system ("10.13" → 1013).
  std::unique_ptr<QuorvelApplication> launch(const std::string& running, const std::string& system,
                                             nlohmann::json extra = nlohmann::json::object()) {
    // The information fields are merged with extra, whose keys replace these, so a test can blank
    // or null a single field.
    nlohmann::json info = {{"CFBundleName", "Tessaray Zirido"},
                           {"CFBundleShortVersionString", running},
                           {"hockeyAppIdentifier", "0123abcd"},
                           {"UpdateFeedURL", server_.url() + "/"},
                           {"applicationDownloadURL", "https://downloads.example.invalid/zirido.deb"},
                           {"WebsiteURL", "https://www.example.invalid"}};
    info.update(extra);
    // The system version comes from this os-release file rather than from the machine's.
    test::writeTextFile(dir_.path() / "os-release", "NAME=\"Test OS\"\nVERSION_ID=\"" + system + "\"\n");
    QuorvelApplication::Options options;
    options.information = ApplicationInformation(info);
    options.osReleaseFile = dir_.path() / "os-release";
    options.notifier = &notifier_;
    options.openUrl = [this](const std::string& url) {
      std::lock_guard lock(notifier_.mutex);
      opened_.push_back(url);
      return true;
    };
    options.consoleDayFiles = false;
    // These tight limits bound how long the silent and endless feed cases can take.
    options.feedLimits.connectTimeout = std::chrono::milliseconds(2000);
    options.feedLimits.totalTimeout = std::chrono::milliseconds(1500);
    options.center = &center_;
    auto app = std::make_unique<QuorvelApplication>(settings_, alerts_, options);
    // finishLaunching starts the check and waitForVersionCheck returns once it has ended, so
    // posted() is complete when launch returns.
    app->finishLaunching();
    app->waitForVersionCheck();
    return app;
  }

  // Returns a copy taken under the notifier's lock.
  std::vector<Posted> posted() {
    std::lock_guard lock(notifier_.mutex);
    return notifier_.posted;
  }

  test::TempDir dir_;
  NotificationCenter center_;
  SettingsStore settings_{dir_.path() / "settings.json", center_};
  NoAlerts alerts_;
  FeedServer server_;
  RecordingNotifier notifier_;
  std::vector<std::string> opened_;
};

// The text for a newer minor or patch release.
const char* kMinor = "Check our website for more information.";
// The text for a newer major version that this system can run.
const char* kPaid = "Note that it might be a paid upgrade. Check our website for more info on the upgrade cost and the "
                    "new features.";
// The text for a newer major version whose minimum system is above the running one.
const char* kPaidIncompatible =
    "Note that it might be a paid upgrade and it is not compatible with your macOS version. Check our website for "
    "more info on the system requirements, upgrade cost and the new features.";

// Each case serves its own feed and launches a fresh application. A newer major version gets a
// paid text, marked incompatible when the system is below the item's minimum. A newer minor
// ignores the minimum, and betas are offered only to a running beta.
TEST_F(UpdateCheck, DecidesAndWordsTheNotificationFromTheFeed) {
  struct Case {
    const char* name;
    std::string running;
    std::string system;
    std::vector<std::pair<std::string, std::string>> items;  // version, minimum system
    std::string title;                                        // "" when nothing is posted
    std::string text;
  };
  const std::vector<Case> cases = {
      {"newest of several releases", "3.1", "10.13", {{"3.0.5", ""}, {"3.1.2", ""}, {"3.1.1", ""}},
       "Version 3.1.2 is now available!", kMinor},
      {"major upgrade the system cannot run", "3.1", "10.13", {{"4.0", "10.14"}},
       "Version 4.0 is now available!", kPaidIncompatible},
      {"major upgrade the system can run", "3.1", "10.14", {{"4.0", "10.14"}}, "Version 4.0 is now available!", kPaid},
      {"no 1013 cap on this system", "3.1", "12.4", {{"4.0", "10.14"}}, "Version 4.0 is now available!", kPaid},
      {"minimum system with white space", "3.1", "10.13", {{"4.0", "\n   10.14.6\n  "}},
       "Version 4.0 is now available!", kPaidIncompatible},
      {"a newer minor release ignores the minimum system", "3.1", "10.13", {{"3.2", "11.0"}},
       "Version 3.2 is now available!", kMinor},
      {"betas only for a running beta", "3.1.2", "10.13", {{"3.2b1", ""}, {"4.0b2", ""}}, "", ""},
      {"newer beta for a running beta", "3.2b2", "10.13", {{"3.2", ""}, {"3.2b5", ""}},
       "Version 3.2b5 is now available!", kMinor},
      {"only the release of a running beta", "3.2b2", "10.13", {{"3.2", ""}}, "", ""},
      {"the same version", "3.1", "10.13", {{"3.1", ""}}, "", ""},
      {"an older version", "3.1.2", "10.13", {{"3.1.1", ""}, {"2.9", ""}}, "", ""},
      {"a higher patch of a lower minor", "3.2.1", "10.13", {{"3.1.5", ""}}, "", ""},
      {"a tie goes to the later item", "3.1", "10.13", {{"3.2", ""}, {"3.2.0", ""}},
       "Version 3.2.0 is now available!", kMinor},
      {"a release beats an equal beta", "3.2b1", "10.13", {{"3.3b0", ""}, {"3.3", ""}},
       "Version 3.3 is now available!", kMinor},
      {"missing and absurd versions", "3.1", "10.13",
       {{"", ""}, {"abc", ""}, {"99999999999.0", ""}, {"3.-5", ""}, {"3.1.99999999999", "10.1"}, {"3.1.1000000000", ""}},
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_.posted.clear();
    server_.answer(200, FeedServer::feed(c.items));
    auto app = launch(c.running, c.system);
    const auto got = posted();
    if (c.title.empty()) {
      // The streamed title is evaluated only when the expectation fails, which is when got is not
      // empty.
      EXPECT_TRUE(got.empty()) << got.front().notification.title;
      continue;
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.title, got[0].notification.title);
    EXPECT_EQ(c.text, got[0].notification.informativeText);
    EXPECT_EQ("Upgrade", got[0].notification.actionButtonTitle);
    EXPECT_EQ("Close", got[0].notification.otherButtonTitle);
  }
  // All cases share one identifier, so the first request shows the path built from it.
  EXPECT_EQ("/api/2/apps/0123abcd", server_.requestPaths().front());
}

// One item has no enclosure and the other has an enclosure without a version. Both read as 0,
// which is not newer than 0.0.1, so nothing is posted after a single request.
TEST_F(UpdateCheck, ItemsWithoutAnEnclosureOrVersionReadAsZero) {
  server_.answer(200,
                 "<rss><channel><item><title>no enclosure</title></item>"
                 "<item><enclosure url=\"x\"/></item></channel></rss>");
  auto app = launch("0.0.1", "10.13");
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(1u, server_.requestPaths().size());
}

TEST_F(UpdateCheck, UpgradeOpensTheDownloadAddressOrTheWebSiteWhenItIsShort) {
  struct Case {
    std::string download;
    std::string opened;
  };
  // A download address of 11 characters or more is opened. Shorter ones, including the empty one,
  // fall back to WebsiteURL.
  const std::vector<Case> cases = {
      {"https://downloads.example.invalid/zirido.deb", "https://downloads.example.invalid/zirido.deb"},
      {"http://a.bc", "http://a.bc"},  // 11 characters
      {"http://a.b", "https://www.example.invalid"},
      {"", "https://www.example.invalid"},
  };
  server_.answer(200, FeedServer::feed({{"3.2", ""}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download);
    notifier_.posted.clear();
    opened_.clear();
    auto app = launch("3.1", "10.13", {{"applicationDownloadURL", c.download}});
    const auto got = posted();
    ASSERT_EQ(1u, got.size());
    app.reset();  // the click may come after the application object is gone
    got[0].onActivate();
    EXPECT_EQ(std::vector<std::string>{c.opened}, opened_);
  }
}

// A second checkForLatestVersion in the same launch makes no request, and an empty or null
// identifier makes none at all.
TEST_F(UpdateCheck, RunsOncePerLaunchAndOnlyWithAFeedIdentifier) {
  server_.answer(200, FeedServer::feed({{"3.2", ""}}));
  auto app = launch("3.1", "10.13");
  app->checkForLatestVersion();
  app->waitForVersionCheck();
  EXPECT_EQ(1u, server_.requestPaths().size());
  EXPECT_EQ(1u, posted().size());
  app.reset();
  auto withoutIdentifier = launch("3.1", "10.13", {{"hockeyAppIdentifier", ""}});
  auto missingIdentifier = launch("3.1", "10.13", {{"hockeyAppIdentifier", nullptr}});
  EXPECT_EQ(1u, server_.requestPaths().size());
  // The identifier is percent-encoded in the path: space, slash and question mark become %20, %2F
  // and %3F, while dots stay.
  auto oddIdentifier = launch("3.1", "10.13", {{"hockeyAppIdentifier", "a b/../c?d"}});
  EXPECT_EQ("/api/2/apps/a%20b%2F..%2Fc%3Fd", server_.requestPaths().back());
}

// Every misbehaving feed ends without a notification. Modes persist between cases, so the last
// case switches back to answer mode after endless.
TEST_F(UpdateCheck, AFeedThatFailsShowsNothingAndEnds) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"not XML", [&] { server_.answer(200, "this is { not xml <rss"); }},
      {"an error status", [&] { server_.answer(404, FeedServer::feed({{"9.0", ""}})); }},
      {"a server error with a feed", [&] { server_.answer(500, FeedServer::feed({{"9.0", ""}})); }},
      {"hangs up at once", [&] { server_.setMode(FeedServer::Mode::hangUp); }},
      {"never answers", [&] { server_.setMode(FeedServer::Mode::silent); }},
      {"a 100 MB document", [&] { server_.setMode(FeedServer::Mode::endless); }},
      {"XML without items", [&] {
         server_.setMode(FeedServer::Mode::answer);
         server_.answer(200, "<rss><channel/></rss>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto app = launch("3.1", "10.13");
    EXPECT_TRUE(posted().empty());
  }
  // The big document was cut off near the cap, far from its 100 MB.
  EXPECT_LT(server_.endlessBytesSent(), 64u * 1024 * 1024);
  // Nobody listening.
  auto unreachable = launch("3.1", "10.13", {{"UpdateFeedURL", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort())}});
  EXPECT_TRUE(posted().empty());
  // Not a web address.
  auto notHttp = launch("3.1", "10.13", {{"UpdateFeedURL", "file:///etc"}});
  EXPECT_TRUE(posted().empty());
}

// With a ten-minute limit, a fetch from a silent server can end only by destroying the
// application. Leaving the block must therefore return promptly and post nothing.
TEST_F(UpdateCheck, QuittingDuringASilentFetchEndsTheCheck) {
  server_.setMode(FeedServer::Mode::silent);
  nlohmann::json info = {{"CFBundleName", "Tessaray Zirido"},
                         {"CFBundleShortVersionString", "3.1"},
                         {"hockeyAppIdentifier", "0123abcd"},
                         {"UpdateFeedURL", server_.url()}};
  QuorvelApplication::Options options;
  options.information = ApplicationInformation(info);
  options.notifier = &notifier_;
  options.consoleDayFiles = false;
  options.center = &center_;
  options.feedLimits.totalTimeout = std::chrono::minutes(10);  // only the quit can end it in time
  {
    QuorvelApplication app(settings_, alerts_, options);
    app.finishLaunching();
    // Waits up to 500 × 10 ms, or 5 s, for the request to reach the server, so the fetch is under
    // way when the application is destroyed.
    for (int i = 0; i < 500 && server_.requestPaths().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1u, server_.requestPaths().size());
  }
  EXPECT_TRUE(posted().empty());
}

}  // namespace
}  // namespace zirido
