#pragma once
// The technical log: one timestamped line per message, appended to a day file
// ("<prefix><day>.log") in the folder of the "technicalLogFolderPath" setting. Runs of
// identical messages collapse into one "last message repeated" line; day files older than 30
// days are deleted; a file that cannot be written is reported once per folder setting. A day
// file stops growing at a cap (kLogDayCapBytes) with one line saying so; the next day's file
// starts afresh.
//
// Messages go to the display delegate and to the file while a delegate is installed;
// without one, the last 20 are kept (and echoed to the console) and replayed when one is
// installed. Any thread may log: the file is written on the log's own serial queue, so a
// caller never waits for the disk.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/platform/Format.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/services/LogFiles.hpp"

namespace zirido {

inline constexpr const char* kTechnicalLogLevelKey = "technicalLogLevel";
inline constexpr const char* kTechnicalLogFolderPathKey = "technicalLogFolderPath";
// The day file's last line once it has reached its cap (also written to the console).
inline constexpr const char* kTechnicalLogFullLine =
    "The technical log file %@ has reached its limit of %llu bytes; nothing more is written to it until the next day";

// The message as the delegate receives it; dictionary() gives it with its documented keys.
struct KDXLogInfo {
  std::string message;
  long long origin = 7;
  std::string identifier;
  unsigned long level = 0;
  bool show = false;
  bool notifyRemotes = true;
  std::string sourceUniqueID;
  bool failureReport = false;  // the one-time write failure report spells its id key differently

  nlohmann::json dictionary() const;
};

// Every operation is optional: an empty function is one the delegate does not implement.
struct KDXLogControllerDelegate {
  std::function<void(const KDXLogInfo&)> displayLogWithInfoDict;
  std::function<void(const std::string& message, int level)> displayLogMessage;
  std::function<std::string()> initialLogMessage;
};

class KDXLogController {
 public:
  struct Options {
    // The start of every day file's name: "<bundle name> " for the maker's applications.
    std::string logPrefix;
    WallClockSource clock = wallNow;
    ThreadPool* pool = &ThreadPool::shared();
    NotificationCenter* center = &NotificationCenter::defaultCenter();  // where `settings` posts
    std::uintmax_t dayCapBytes = kLogDayCapBytes;                       // the most one day file holds
  };

  // Registers the default level 2, then reads both settings and follows their changes.
  explicit KDXLogController(SettingsStore& settings, Options options);
  // Waits for the lines still queued and writes the pending repeat line, so that a run of
  // identical messages at the end is not lost.
  ~KDXLogController();
  KDXLogController(const KDXLogController&) = delete;
  KDXLogController& operator=(const KDXLogController&) = delete;

  // The process's instance, installed by the application object; empty before and after it.
  static std::shared_ptr<KDXLogController> sharedLogController();
  static void setSharedLogController(std::shared_ptr<KDXLogController> controller);

  // Installs the delegate (nullptr removes it); a delegate gets the pending messages at once.
  void setLogDelegate(std::shared_ptr<KDXLogControllerDelegate> delegate);

  template <typename... Args>
  void logMessageWithLevel(int level, bool show, std::string_view messageFormat, const Args&... args) {
    logMessage(format(messageFormat, args...), static_cast<unsigned long>(level), show);
  }
  void logMessage(const std::optional<std::string>& message, const std::optional<std::string>& documentName,
                  unsigned long level, bool show, bool notifyRemotes = true);
  // A message without a value is ignored.
  void logMessage(const std::optional<std::string>& message, unsigned long level, bool show);
  void logWithInfoDict(const KDXLogInfo& info);
  // Queues one line for the day file, stamped with the time of this call.
  void writeStringToTechnicalLog(const std::string& message, bool isProblem, int logLevel, bool show);
  void cleanupOldTechnicalLogFiles();

  void setLogPrefix(const std::string& prefix);
  std::string logPrefix() const;
  std::string technicalLogFolderPath() const;
  void setTechnicalLogFolderPath(const std::string& path);
  int technicalLogLevel() const { return technicalLogLevel_; }
  void setTechnicalLogLevel(int level) { technicalLogLevel_ = level; }
  std::optional<std::string> lastTechnicalLogFilePath() const;
  void setLastTechnicalLogFilePath(const std::optional<std::string>& path);
  std::optional<std::string> lastTechnicalLogMessage() const;
  void setLastTechnicalLogMessage(const std::optional<std::string>& message);

  // The messages kept while no delegate is installed, oldest first.
  std::vector<KDXLogInfo> pendingMessages() const;
  // Returns once every line logged before the call is on disk and the clean-up has run.
  void flush();

 private:
  struct Line {
    std::string message;
    bool isProblem = false;
    int level = 0;
    bool show = false;
    WallClock::time_point time;
  };
  void writeLine(const Line& line);
  // `time` stamps the line that says the file is full, when this append fills it.
  bool append(const std::string& path, const std::string& text, bool show, WallClock::time_point time);
  std::string repeatLine(WallClock::time_point time);
  std::shared_ptr<KDXLogControllerDelegate> currentDelegate() const;
  void settingsChanged();

  SettingsStore& settings_;
  WallClockSource clock_;
  std::recursive_mutex delegateSemaphore_;  // a delegate that logs from its display call re-enters
  std::shared_ptr<KDXLogControllerDelegate> delegate_;
  mutable std::mutex delegateRead_;
  mutable std::mutex messageArrayLock_;
  std::deque<KDXLogInfo> messageArray_;
  mutable std::mutex propertiesLock_;
  std::string logPrefix_;
  std::string technicalLogFolderPath_;
  std::optional<std::string> lastTechnicalLogFilePath_;
  std::optional<std::string> lastTechnicalLogMessage_;
  std::atomic<int> technicalLogLevel_{2};
  std::atomic<bool> logIfLogFailedToBeWritten_{true};
  std::uint64_t technicalLogMessageRepeatCount_ = 0;  // log queue only
  DayFileBudget budget_;                              // log queue only
  SerialQueue technicalLogQueue_;
  SerialQueue cleanupQueue_;
  ObserverToken settingsObserver_;
};

}  // namespace zirido
