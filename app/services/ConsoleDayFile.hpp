#pragma once
// The console log on disk: every console line is also appended to "<bundle> Log <day>.log"
// in the log folder, on a queue of its own so that nobody who logs waits for the disk. Day
// files older than 30 days are deleted whenever a new one is started; a file that cannot be
// written is reported once per folder. Lines that come while the queue is busy are written
// together, with one opening of the file, on its next turn.
//
// Disk stays bounded: a run of lines with the same message (a router that sends the same
// block again and again) is written once, then summarised as the technical log does ("---
// last message repeated N times ---") when another message comes; and one day's file stops
// growing at a cap (kLogDayCapBytes) with one line saying so, writing resuming the next day.

#include <atomic>
#include <cstdint>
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

// The day file's last line once it has reached its cap (also written to the console).
inline constexpr const char* kConsoleDayFileFullLine =
    "The console log file of %@ has reached its limit of %llu bytes; nothing more is written to it until the next day";

class ConsoleDayFile final : public ConsoleLog::Sink {
 public:
  ConsoleDayFile(std::filesystem::path folder, std::string bundleName, WallClockSource clock = wallNow,
                 ThreadPool& pool = ThreadPool::shared(), std::uintmax_t dayCapBytes = kLogDayCapBytes);
  ~ConsoleDayFile() override;  // writes what is still queued, and the pending repeat line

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
  // The summary of the run of repeated lines so far; "" when there is none. Queue only.
  std::string takeRepeatLine();

  const std::string bundleName_;
  const WallClockSource clock_;
  mutable std::mutex folderLock_;
  std::filesystem::path folder_;
  // Queue only: the file last written, its budget, and the run of repeated messages.
  std::optional<std::filesystem::path> lastFile_;
  DayFileBudget budget_;
  std::optional<std::string> lastMessage_;  // the last message written, without its prefix
  std::string lastDay_;
  WallClock::time_point lastDayTime_;
  std::uint64_t repeatCount_ = 0;
  std::string repeatPrefix_;  // the prefix of the last repeated line: its time and thread
  std::atomic<bool> reportFailure_{true};
  std::mutex pendingLock_;
  // Lines not yet written, each with the moment it was logged; a turn is queued while not empty.
  std::vector<std::pair<std::string, WallClock::time_point>> pending_;
  SerialQueue queue_;
  SerialQueue cleanupQueue_;
};

}  // namespace zirido
