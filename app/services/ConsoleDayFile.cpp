#include "app/services/ConsoleDayFile.hpp"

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
  queue_.async([this, line = std::move(line), now = clock_()] { write(line, now); });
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

void ConsoleDayFile::write(const std::string& line, WallClock::time_point now) {
  const auto folder = this->folder();
  const auto file = folder / fileName(bundleName_, now);
  if (file != lastFile_) {
    lastFile_ = file;
    cleanupQueue_.async([this, folder, now] { cleanupOldLogFiles(folder, bundleName_ + " Log ", now); });
  }
  const auto error = appendToFile(file, validUtf8(line));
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
