#pragma once
// The console log on disk: every console line is also appended to "<bundle> Log <day>.log"
// in the log folder, on a queue of its own so that nobody who logs waits for the disk. Day
// files older than 30 days are deleted whenever a new one is started; a file that cannot be
// written is reported once per folder.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/services/LogFiles.hpp"

namespace zirido {

class ConsoleDayFile final : public ConsoleLog::Sink {
 public:
  ConsoleDayFile(std::filesystem::path folder, std::string bundleName, WallClockSource clock = wallNow,
                 ThreadPool& pool = ThreadPool::shared());
  ~ConsoleDayFile() override;  // writes what is still queued

  // "<bundle> Log <day>.log"
  static std::string fileName(const std::string& bundleName, WallClock::time_point day);

  void append(std::string line) override;
  // Lines logged after this call go to `folder`; a failure there is reported again.
  void setFolder(std::filesystem::path folder);
  std::filesystem::path folder() const;
  // Returns once every line appended before the call is on disk and the clean-up has run.
  void flush();

 private:
  void write(const std::string& line, WallClock::time_point now);

  const std::string bundleName_;
  const WallClockSource clock_;
  mutable std::mutex folderLock_;
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> lastFile_;  // queue only
  std::atomic<bool> reportFailure_{true};
  SerialQueue queue_;
  SerialQueue cleanupQueue_;
};

}  // namespace zirido
