#pragma once
// The services of the maker's application base class: its settings defaults, the default
// log folder, the technical log and the console's day files in it, the paths and facts that
// go with a support request, the system version, the Help menu's actions, and the check for
// a newer version announced through a user notification.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/MainWindowView.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/services/ApplicationInformation.hpp"
#include "app/services/ConsoleDayFile.hpp"
#include "app/services/FeedFetch.hpp"
#include "app/services/KDXLogController.hpp"
#include "app/services/UserNotifier.hpp"

namespace zirido {

// The running system as /etc/os-release describes it.
struct OsRelease {
  std::string name;       // NAME
  std::string version;    // VERSION
  std::string versionId;  // VERSION_ID
  std::string prettyName; // PRETTY_NAME

  static OsRelease parse(std::string_view text);
  static OsRelease read(const std::filesystem::path& file);
  // VERSION_ID as major x 100 + minor ("12" is 1200, "22.04" is 2204).
  std::int32_t versionNumber() const;
  // "Debian GNU/Linux 12 (bookworm)": the name and version.
  std::string versionString() const;
};

class QuorvelApplication {
 public:
  struct Options {
    ApplicationInformation information;
    WallClockSource clock = wallNow;  // the day files' clock
    std::filesystem::path osReleaseFile = "/etc/os-release";
    UserNotifier* notifier = nullptr;  // nullptr: one console line
    std::function<bool(const std::string&)> openUrl;  // empty: xdg-open
    FeedFetchLimits feedLimits;
    bool consoleDayFiles = true;  // also write every console line to the day file
    ThreadPool* pool = &ThreadPool::shared();
    NotificationCenter* center = &NotificationCenter::defaultCenter();  // where `settings` posts
  };

  // Registers the defaults first (creating the default log folder, with an alert when that
  // fails), then sets up the technical log and the console's day files.
  QuorvelApplication(SettingsStore& settings, AlertPresenter& alerts, Options options);
  virtual ~QuorvelApplication();
  QuorvelApplication(const QuorvelApplication&) = delete;
  QuorvelApplication& operator=(const QuorvelApplication&) = delete;

  void registerDefaults();
  // The end of launching: starts the update check.
  void finishLaunching();

  const ApplicationInformation& information() const { return options_.information; }
  std::string applicationBundleName() const { return information().bundleName(); }
  std::string applicationBundleVersionString() const { return information().bundleVersionString(); }
  std::string applicationBundleBuildVersion() const { return information().bundleBuildVersion(); }
  std::string applicationBundleIdentifier() const { return information().bundleIdentifier(); }
  std::string applicationHockeyAppIdentifier() const { return information().hockeyAppIdentifier(); }
  // Four question marks here; the product answers its own code.
  virtual std::uint32_t applicationOSType() const { return 0x3F3F3F3F; }

  // $XDG_STATE_HOME (or ~/.local/state) / Quorvel / <bundle name>, created when missing.
  std::filesystem::path defaultTechnicalLogsDestinationDirectory();
  std::vector<std::filesystem::path> supportFilePathsWithDate(WallClock::time_point date) const;
  nlohmann::json applicationInformationForSupport() const;
  static std::filesystem::path quorvelDirectoryInApplicationSupportFolderPath();
  std::filesystem::path applicationDirectoryPathInApplicationSupportQuorvel() const;

  // The running system: major x 100 + minor, and its name and version.
  std::int32_t macOSVersion() const { return osRelease_.versionNumber(); }
  std::string macOSVersionString() const { return osRelease_.versionString(); }

  // Starts the update check in the background, once per launch, when the feed identifier is set.
  void checkForLatestVersion();
  // Returns once a started update check has ended.
  void waitForVersionCheck();
  // Where "Upgrade" leads: the download address, or the web site when that is shorter than
  // 11 characters.
  std::string upgradeAddress() const;
  void didActivateNotification();

  // The Help menu.
  void searchKnowledgeBase();
  void contactSupport();
  bool canContactSupport() const { return static_cast<bool>(contactSupport_); }
  // What shows the support window; until one is set, contactSupport() does nothing.
  void setContactSupportHandler(std::function<void()> handler) { contactSupport_ = std::move(handler); }

  KDXLogController& logController() { return *logController_; }
  ConsoleDayFile* consoleDayFile() { return consoleDayFile_.get(); }

 private:
  void runVersionCheck(std::string identifier, std::int32_t systemVersion);
  bool open(const std::string& url) const;
  std::filesystem::path logFolder() const;

  SettingsStore& settings_;
  AlertPresenter& alerts_;
  Options options_;
  OsRelease osRelease_;
  ConsoleUserNotifier consoleNotifier_;
  std::shared_ptr<KDXLogController> logController_;
  std::shared_ptr<ConsoleDayFile> consoleDayFile_;
  ObserverToken settingsObserver_;
  std::function<void()> contactSupport_;
  std::atomic<bool> versionCheckStarted_{false};
  std::atomic<bool> cancelVersionCheck_{false};
  std::thread versionCheck_;
};

// The product's answers to the base services: its own four-character code, from the
// application information, else "TSRY".
class TessarayZiridoServices final : public QuorvelApplication {
 public:
  using QuorvelApplication::QuorvelApplication;
  std::uint32_t applicationOSType() const override;
};

}  // namespace zirido
