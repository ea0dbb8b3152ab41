#include "app/services/KDXLogController.hpp"

#include <algorithm>
#include <climits>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Utf8.hpp"

namespace zirido {
namespace {

constexpr std::size_t kPendingMessages = 20;

std::mutex sharedLock;
std::shared_ptr<KDXLogController> sharedInstance;

}  // namespace

nlohmann::json KDXLogInfo::dictionary() const {
  return {{"message", message},
          {"origin", origin},
          {"identifier", identifier},
          {"level", level},
          {"show", show},
          {"notifyRemotes", notifyRemotes},
          {failureReport ? "sourceUniqueID" : "source_unique_id", sourceUniqueID}};
}

KDXLogController::KDXLogController(SettingsStore& settings, Options options)
    : settings_(settings),
      clock_(options.clock ? std::move(options.clock) : WallClockSource(wallNow)),
      logPrefix_(std::move(options.logPrefix)),
      budget_(options.dayCapBytes),
      technicalLogQueue_(*options.pool),
      cleanupQueue_(*options.pool) {
  settings_.registerDefaults({{kTechnicalLogLevelKey, 2}});
  technicalLogFolderPath_ = settings_.string(kTechnicalLogFolderPathKey).value_or("");
  technicalLogLevel_ = static_cast<int>(settings_.integer(kTechnicalLogLevelKey));
  settingsObserver_ = options.center->addObserver(SettingsStore::kDidChangeNotification, &settings_,
                                                  [this](const Notification&) { settingsChanged(); });
}

KDXLogController::~KDXLogController() {
  settingsObserver_.reset();
  technicalLogQueue_.sync([this] {
    const auto last = lastTechnicalLogFilePath();
    if (technicalLogMessageRepeatCount_ > 0 && last) {
      const auto now = clock_();
      append(*last, repeatLine(now), false, now);
      technicalLogMessageRepeatCount_ = 0;
    }
  });
  cleanupQueue_.sync([] {});
}

std::shared_ptr<KDXLogController> KDXLogController::sharedLogController() {
  std::lock_guard lock(sharedLock);
  return sharedInstance;
}

void KDXLogController::setSharedLogController(std::shared_ptr<KDXLogController> controller) {
  std::lock_guard lock(sharedLock);
  sharedInstance = std::move(controller);
}

void KDXLogController::settingsChanged() {
  const std::string folder = settings_.string(kTechnicalLogFolderPathKey).value_or("");
  if (folder != technicalLogFolderPath()) {
    logIfLogFailedToBeWritten_ = true;
    setTechnicalLogFolderPath(folder);
    ConsoleLog::log("New technical log path %@", folder);
  }
  const int level = static_cast<int>(settings_.integer(kTechnicalLogLevelKey));
  if (level != technicalLogLevel_.exchange(level)) ConsoleLog::log("New Technical Log level %i", level);
}

void KDXLogController::setLogDelegate(std::shared_ptr<KDXLogControllerDelegate> delegate) {
  {
    std::lock_guard semaphore(delegateSemaphore_);
    std::lock_guard lock(delegateRead_);
    delegate_ = delegate;
  }
  if (!delegate) return;
  for (;;) {
    KDXLogInfo entry;
    {
      std::lock_guard lock(messageArrayLock_);
      if (messageArray_.empty()) break;
      entry = std::move(messageArray_.front());
      messageArray_.pop_front();
    }
    logMessage(entry.message, entry.level, entry.show);
  }
}

std::shared_ptr<KDXLogControllerDelegate> KDXLogController::currentDelegate() const {
  std::lock_guard lock(delegateRead_);
  return delegate_;
}

void KDXLogController::logMessage(const std::optional<std::string>& message,
                                  const std::optional<std::string>& documentName, unsigned long level, bool show,
                                  bool /*notifyRemotes: not passed on*/) {
  if (!message) return;
  if (documentName) {
    logMessage(format("%@ (Document: %@)", *message, *documentName), level, show);
  } else {
    logMessage(message, level, show);
  }
}

void KDXLogController::logMessage(const std::optional<std::string>& message, unsigned long level, bool show) {
  if (!message) return;
  KDXLogInfo info;
  info.message = *message;
  info.level = level;
  info.show = show;
  logWithInfoDict(info);
}

void KDXLogController::logWithInfoDict(const KDXLogInfo& info) {
  // A level beyond int stays the highest level rather than wrapping to a negative one.
  const int level = static_cast<int>(std::min<unsigned long>(info.level, INT_MAX));
  std::unique_lock semaphore(delegateSemaphore_);
  if (auto delegate = currentDelegate()) {
    if (info.show) {
      if (delegate->displayLogWithInfoDict) {
        delegate->displayLogWithInfoDict(info);
      } else if (delegate->displayLogMessage) {
        delegate->displayLogMessage(info.message, level);
      }
    }
    writeStringToTechnicalLog(info.message, level <= 1, level, info.show);
    return;
  }
  semaphore.unlock();
  {
    std::lock_guard lock(messageArrayLock_);
    while (messageArray_.size() >= kPendingMessages) messageArray_.pop_front();
    KDXLogInfo entry;
    entry.message = info.message;
    entry.level = info.level;
    entry.show = info.show;
    messageArray_.push_back(std::move(entry));
  }
  ConsoleLog::write(info.message);
}

void KDXLogController::writeStringToTechnicalLog(const std::string& message, bool isProblem, int logLevel,
                                                 bool show) {
  Line line{message, isProblem, logLevel, show, clock_()};
  technicalLogQueue_.async([this, line = std::move(line)] { writeLine(line); });
}

std::string KDXLogController::repeatLine(WallClock::time_point time) {
  const auto count = technicalLogMessageRepeatCount_;
  return format("\t%@\t\t--- last message repeated %lu time%s ---\r\n", logMessageTimestamp(time), count,
                count > 1 ? "s" : "");
}

void KDXLogController::writeLine(const Line& line) {
  if (line.level > technicalLogLevel_) return;
  const std::string timestamp = logMessageTimestamp(line.time);
  std::string text = std::string(line.isProblem ? "!" : "") + "\t" + timestamp + "\t" + "\t" +
                     repairUtf8(line.message) + "\r\n";
  const std::string folder = technicalLogFolderPath();
  const std::string path =
      (std::filesystem::path(folder) / format("%@%@.log", logPrefix(), logFileDay(line.time))).string();
  const auto lastPath = lastTechnicalLogFilePath();
  if (lastPath && *lastPath == path) {
    if (lastTechnicalLogMessage() == line.message) {
      ++technicalLogMessageRepeatCount_;
      return;
    }
    if (technicalLogMessageRepeatCount_ > 0) {
      text = repeatLine(line.time) + text;
      technicalLogMessageRepeatCount_ = 0;
    }
    setLastTechnicalLogMessage(line.message);
  } else {
    if (technicalLogMessageRepeatCount_ > 0 && lastPath) {
      append(*lastPath, repeatLine(line.time), line.show, line.time);
      technicalLogMessageRepeatCount_ = 0;
    }
    setLastTechnicalLogMessage(std::nullopt);
    const auto delegate = currentDelegate();
    if (delegate && delegate->initialLogMessage) {
      const std::string initial = delegate->initialLogMessage();
      if (!initial.empty()) text = format("\t%@\t\t%@\r\n", timestamp, repairUtf8(initial)) + text;
    }
    setLastTechnicalLogFilePath(path);
    cleanupQueue_.async([this] { cleanupOldTechnicalLogFiles(); });
  }
  append(path, text, line.show, line.time);
}

bool KDXLogController::append(const std::string& path, const std::string& text, bool show, WallClock::time_point time) {
  std::string full;
  const auto admitted = budget_.admit(path, text, [&] {
    full = format(kTechnicalLogFullLine, std::filesystem::path(path).filename().string(),
                  static_cast<unsigned long long>(budget_.cap()));
    return format("\t%@\t\t%@\r\n", logMessageTimestamp(time), full);
  });
  // Past the cap nothing is written, and nothing fails.
  if (admitted.text.empty()) return true;
  const auto error = appendToFile(path, admitted.text);
  if (admitted.filled) ConsoleLog::write(full);
  if (!error) return true;
  if (!logIfLogFailedToBeWritten_.exchange(false)) return false;
  KDXLogInfo report;
  report.message = format("Error: Failed to write technical logs to '%@'", technicalLogFolderPath());
  report.level = 0;
  report.show = show;
  report.notifyRemotes = false;
  report.failureReport = true;
  ConsoleLog::write(report.message);
  const auto delegate = currentDelegate();
  if (delegate && delegate->displayLogWithInfoDict) delegate->displayLogWithInfoDict(report);
  return false;
}

void KDXLogController::cleanupOldTechnicalLogFiles() {
  cleanupOldLogFiles(technicalLogFolderPath(), logPrefix(), clock_());
}

void KDXLogController::setLogPrefix(const std::string& prefix) {
  std::lock_guard lock(propertiesLock_);
  logPrefix_ = prefix;
}

std::string KDXLogController::logPrefix() const {
  std::lock_guard lock(propertiesLock_);
  return logPrefix_;
}

std::string KDXLogController::technicalLogFolderPath() const {
  std::lock_guard lock(propertiesLock_);
  return technicalLogFolderPath_;
}

void KDXLogController::setTechnicalLogFolderPath(const std::string& path) {
  std::lock_guard lock(propertiesLock_);
  technicalLogFolderPath_ = path;
}

std::optional<std::string> KDXLogController::lastTechnicalLogFilePath() const {
  std::lock_guard lock(propertiesLock_);
  return lastTechnicalLogFilePath_;
}

void KDXLogController::setLastTechnicalLogFilePath(const std::optional<std::string>& path) {
  std::lock_guard lock(propertiesLock_);
  lastTechnicalLogFilePath_ = path;
}

std::optional<std::string> KDXLogController::lastTechnicalLogMessage() const {
  std::lock_guard lock(propertiesLock_);
  return lastTechnicalLogMessage_;
}

void KDXLogController::setLastTechnicalLogMessage(const std::optional<std::string>& message) {
  std::lock_guard lock(propertiesLock_);
  lastTechnicalLogMessage_ = message;
}

std::vector<KDXLogInfo> KDXLogController::pendingMessages() const {
  std::lock_guard lock(messageArrayLock_);
  return {messageArray_.begin(), messageArray_.end()};
}

void KDXLogController::flush() {
  technicalLogQueue_.sync([] {});
  cleanupQueue_.sync([] {});
}

}  // namespace zirido
