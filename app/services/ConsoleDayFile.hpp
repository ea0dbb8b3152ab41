#pragma once
// The console log on disk: every console line is also appended to "<bundle> Log <day>.log"
// in the log folder, on a queue of its own so that nobody who logs waits for the disk. Day
// files older than 30 days are deleted whenever a new one is started; a file that cannot be
// written is reported once per folder. Lines that come while the queue is busy are written
// together, with one opening of the file, on its next turn.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  void writePending();
  void write(const std::string& text, WallClock::time_point day);

  const std::string bundleName_;
  const WallClockSource clock_;
  mutable std::mutex folderLock_;
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> lastFile_;  // queue only
  std::atomic<bool> reportFailure_{true};
  std::mutex pendingLock_;
  // Lines not yet written, each with the moment it was logged; a turn is queued while not empty.
  std::vector<std::pair<std::string, WallClock::time_point>> pending_;
  SerialQueue queue_;
  SerialQueue cleanupQueue_;
};

}  // namespace zirido
