#include "app/services/ConsoleDayFile.hpp"

#include "app/platform/Utf8.hpp"

namespace zirido {

ConsoleDayFile::ConsoleDayFile(std::filesystem::path folder, std::string bundleName, WallClockSource clock,
                               ThreadPool& pool)
    : bundleName_(std::move(bundleName)),
      clock_(clock ? std::move(clock) : WallClockSource(wallNow)),
      folder_(std::move(folder)),
      queue_(pool),
      cleanupQueue_(pool) {}

ConsoleDayFile::~ConsoleDayFile() { flush(); }

std::string ConsoleDayFile::fileName(const std::string& bundleName, WallClock::time_point day) {
  return bundleName + " Log " + logFileDay(day) + ".log";
}

void ConsoleDayFile::append(std::string line) {
  // The day is the one of the moment the line was logged, not of its turn on the queue.
  const auto now = clock_();
  {
    std::lock_guard lock(pendingLock_);
    pending_.emplace_back(std::move(line), now);
    if (pending_.size() > 1) return;  // the turn already queued takes it
  }
  queue_.async([this] { writePending(); });
}

// Writes what has come since the last turn, one opening of the file for the lines of each day.
void ConsoleDayFile::writePending() {
  std::vector<std::pair<std::string, WallClock::time_point>> lines;
  {
    std::lock_guard lock(pendingLock_);
    lines.swap(pending_);
  }
  std::string text;
  std::string day;
  WallClock::time_point dayTime;
  for (auto& [line, when] : lines) {
    auto lineDay = logFileDay(when);
    if (lineDay != day && !text.empty()) {
      write(text, dayTime);
      text.clear();
    }
    day = std::move(lineDay);
    dayTime = when;
    text += line;
  }
  if (!text.empty()) write(text, dayTime);
}

void ConsoleDayFile::setFolder(std::filesystem::path folder) {
  std::lock_guard lock(folderLock_);
  if (folder == folder_) return;
  folder_ = std::move(folder);
  reportFailure_ = true;
}

std::filesystem::path ConsoleDayFile::folder() const {
  std::lock_guard lock(folderLock_);
  return folder_;
}

void ConsoleDayFile::write(const std::string& text, WallClock::time_point day) {
  const auto folder = this->folder();
  const auto file = folder / fileName(bundleName_, day);
  if (file != lastFile_) {
    lastFile_ = file;
    cleanupQueue_.async([this, folder, day] { cleanupOldLogFiles(folder, bundleName_ + " Log ", day); });
  }
  const auto error = appendToFile(file, repairUtf8(text));
  if (error && reportFailure_.exchange(false)) {
    // Written from this queue, so the report's own line comes back here and is not reported again.
    ConsoleLog::log("Error: Failed to write console logs to '%@': %@", folder.string(), *error);
  }
}

void ConsoleDayFile::flush() {
  queue_.sync([] {});
  cleanupQueue_.sync([] {});
}

}  // namespace zirido
