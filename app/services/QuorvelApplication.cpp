#include "app/services/QuorvelApplication.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/core/ApplicationDelegate.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/services/OpenUrl.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

// The value of one os-release line: quotes removed, backslash escapes resolved.
std::string osReleaseValue(std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value.push_back(raw[i]);
  }
  return value;
}

// The user's state folder: $XDG_STATE_HOME when it is absolute, else ~/.local/state.
std::optional<fs::path> stateHome() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') return fs::path(state);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / ".local/state";
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') {
    return fs::path(user->pw_dir) / ".local/state";
  }
  return std::nullopt;
}

}  // namespace

OsRelease OsRelease::parse(std::string_view text) {
  OsRelease release;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = osReleaseValue(std::string_view(line).substr(eq + 1));
    if (key == "NAME") release.name = value;
    if (key == "VERSION") release.version = value;
    if (key == "VERSION_ID") release.versionId = value;
    if (key == "PRETTY_NAME") release.prettyName = value;
  }
  return release;
}

OsRelease OsRelease::read(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

std::int32_t OsRelease::versionNumber() const {
  const auto parts = splitVersion(versionId);
  const long long value = 100LL * leadingInt(parts[0]) + (parts.size() > 1 ? leadingInt(parts[1]) : 0);
  return static_cast<std::int32_t>(std::clamp<long long>(value, 0, INT32_MAX));
}

std::string OsRelease::versionString() const {
  if (!name.empty() && !version.empty()) return name + " " + version;
  if (!name.empty() && !versionId.empty()) return name + " " + versionId;
  if (!prettyName.empty()) return prettyName;
  return name.empty() ? "Linux" : name;
}

QuorvelApplication::QuorvelApplication(SettingsStore& settings, AlertPresenter& alerts, Options options)
    : settings_(settings), alerts_(alerts), options_(std::move(options)) {
  registerDefaults();
  osRelease_ = OsRelease::read(options_.osReleaseFile);
  if (!options_.clock) options_.clock = wallNow;
  if (!options_.openUrl) options_.openUrl = openUrl;
  KDXLogController::Options logOptions;
  logOptions.logPrefix = applicationBundleName() + " ";
  logOptions.clock = options_.clock;
  logOptions.pool = options_.pool;
  logOptions.center = options_.center;
  logController_ = std::make_shared<KDXLogController>(settings_, std::move(logOptions));
  KDXLogController::setSharedLogController(logController_);
  if (options_.consoleDayFiles) {
    consoleDayFile_ =
        std::make_shared<ConsoleDayFile>(logFolder(), applicationBundleName(), options_.clock, *options_.pool);
    ConsoleLog::setSink(consoleDayFile_);
    settingsObserver_ = options_.center->addObserver(SettingsStore::kDidChangeNotification, &settings_,
                                                     [this](const Notification&) {
                                                       consoleDayFile_->setFolder(logFolder());
                                                     });
  }
}

QuorvelApplication::~QuorvelApplication() {
  cancelVersionCheck_ = true;
  waitForVersionCheck();
  settingsObserver_.reset();
  if (consoleDayFile_) ConsoleLog::setSink(nullptr);
  if (KDXLogController::sharedLogController() == logController_) KDXLogController::setSharedLogController(nullptr);
}

void QuorvelApplication::registerDefaults() {
  settings_.registerDefaults({{kTechnicalLogFolderPathKey, defaultTechnicalLogsDestinationDirectory().string()}});
}

void QuorvelApplication::finishLaunching() { checkForLatestVersion(); }

fs::path QuorvelApplication::defaultTechnicalLogsDestinationDirectory() {
  const auto home = stateHome();
  const fs::path folder = (home ? *home : fs::path("~/.local/state")) / "Quorvel" / applicationBundleName();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return folder;
  std::string problem;
  if (!home) {
    problem = "there is no home folder to keep it in";
  } else if (!fs::create_directories(folder, ec) && ec) {
    problem = ec.message();
  }
  if (!problem.empty()) {
    alerts_.runModal({"The log folder could not be created",
                      format("“%@” could not be created: %@.", folder.string(), problem),
                      {"OK"},
                      false});
  }
  return folder;
}

fs::path QuorvelApplication::logFolder() const {
  return settings_.string(kTechnicalLogFolderPathKey).value_or("");
}

std::vector<fs::path> QuorvelApplication::supportFilePathsWithDate(WallClock::time_point date) const {
  const fs::path folder = logFolder();
  const std::string name = applicationBundleName();
  const auto dayBefore = date - std::chrono::seconds(86400);
  return {folder / format("%@ Log %@.log", name, logFileDay(date)),
          folder / format("%@ Log %@.log", name, logFileDay(dayBefore)),
          folder / format("%@ %@.log", name, logFileDay(date)),
          folder / format("%@ %@.log", name, logFileDay(dayBefore)),
          applicationDirectoryPathInApplicationSupportQuorvel()};
}

nlohmann::json QuorvelApplication::applicationInformationForSupport() const {
  const std::uint32_t code = applicationOSType();
  std::string fourChar;
  for (int shift = 24; shift >= 0; shift -= 8) fourChar.push_back(static_cast<char>((code >> shift) & 0xFF));
  return {{"bundleName", applicationBundleName()},
          {"bundleVersion", applicationBundleVersionString()},
          {"macOSVersionString", macOSVersionString()},
          {"contactSupportVersion", "2.0"},
          {"fourChar", fourChar}};
}

fs::path QuorvelApplication::quorvelDirectoryInApplicationSupportFolderPath() { return "/var/lib/Quorvel"; }

fs::path QuorvelApplication::applicationDirectoryPathInApplicationSupportQuorvel() const {
  return quorvelDirectoryInApplicationSupportFolderPath() / applicationBundleName();
}

void QuorvelApplication::checkForLatestVersion() {
  const std::string identifier = applicationHockeyAppIdentifier();
  if (identifier.empty() || versionCheckStarted_.exchange(true)) return;
  versionCheck_ = std::thread([this, identifier, system = macOSVersion()] { runVersionCheck(identifier, system); });
}

void QuorvelApplication::waitForVersionCheck() {
  if (versionCheck_.joinable()) versionCheck_.join();
}

void QuorvelApplication::runVersionCheck(std::string identifier, std::int32_t systemVersion) {
  std::string base = information().updateFeedURL();
  while (base.ends_with('/')) base.pop_back();
  FeedFetchLimits limits = options_.feedLimits;
  limits.cancel = &cancelVersionCheck_;
  const auto document = fetchFeed(base + "/api/2/apps/" + escapePathSegment(identifier), limits);
  if (!document) return;
  const AppVersion running = readDigit(splitVersion(applicationBundleVersionString()));
  const auto latest = latestVersionInFeed(*document, running);
  if (!latest) return;
  const auto notification = showVersionNotification(systemVersion, running, *latest);
  if (!notification) return;
  UserNotifier& notifier = options_.notifier != nullptr ? *options_.notifier : consoleNotifier_;
  // The click may come after this object is gone: it carries what it needs.
  notifier.post(*notification, [open = options_.openUrl, address = upgradeAddress()] { open(address); });
}

std::string QuorvelApplication::upgradeAddress() const {
  const std::string download = information().downloadURL();
  return download.size() >= 11 ? download : information().websiteURL();
}

bool QuorvelApplication::open(const std::string& url) const { return options_.openUrl(url); }

void QuorvelApplication::didActivateNotification() { open(upgradeAddress()); }

void QuorvelApplication::searchKnowledgeBase() { open(information().knowledgeBaseURL()); }

void QuorvelApplication::contactSupport() {
  if (contactSupport_) contactSupport_();
}

std::uint32_t TessarayZiridoServices::applicationOSType() const {
  const std::uint32_t code = information().signature();
  return code != 0 ? code : TessarayZiridoApplication::applicationOSType();
}

void ConsoleUserNotifier::post(const VersionNotification& notification, std::function<void()>) {
  ConsoleLog::log("%@ %@", notification.title, notification.informativeText);
}

}  // namespace zirido
