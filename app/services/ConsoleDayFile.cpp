#include "app/services/ConsoleDayFile.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "app/platform/Utf8.hpp"

namespace zirido {

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Where the message of a console line starts, after "2024-03-05 13:21:38.123 <program>[<pid>:<thread>] ";
// nothing when the line does not start so (the continuation of a message with line breaks).
std::optional<std::size_t> messageStart(std::string_view line) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !isDigit(line[i]) : line[i] != kShape[i]) return std::nullopt;
  const auto close = line.find("] ", kShape.size());
  if (close == std::string_view::npos) return std::nullopt;
  const auto open = line.rfind('[', close);
  if (open == std::string_view::npos || open < kShape.size()) return std::nullopt;
  const auto ids = line.substr(open + 1, close - open - 1);
  const auto colon = ids.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ids.size()) return std::nullopt;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (i != colon && !isDigit(ids[i])) return std::nullopt;
  return close + 2;
}

// One message as the console wrote it: its prefixed first line and the lines it continues on.
struct Entry {
  std::string_view prefix;
  std::string_view message;
  std::string_view whole;
};

std::vector<Entry> splitEntries(std::string_view text) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const auto line = text.substr(at, next - at);
    const auto start = messageStart(line);
    if (start || entries.empty()) {
      const std::size_t cut = start.value_or(0);
      entries.push_back({line.substr(0, cut), line.substr(cut), line});
    } else {
      // A continuation line: part of the message before it.
      Entry& last = entries.back();
      last.message = std::string_view(last.message.data(), last.message.size() + line.size());
      last.whole = std::string_view(last.whole.data(), last.whole.size() + line.size());
    }
    at = next;
  }
  return entries;
}

// The prefix the console gives a line written now from this thread.
std::string consolePrefix(WallClock::time_point when) {
  return formatLocalTimestamp(when) + " " + ConsoleLog::programName() + "[" + std::to_string(getpid()) + ":" +
         std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
}

}  // namespace

ConsoleDayFile::ConsoleDayFile(std::filesystem::path folder, std::string bundleName, WallClockSource clock,
                               ThreadPool& pool, std::uintmax_t dayCapBytes)
    : bundleName_(std::move(bundleName)),
      clock_(clock ? std::move(clock) : WallClockSource(wallNow)),
      folder_(std::move(folder)),
      budget_(dayCapBytes),
      queue_(pool),
      cleanupQueue_(pool) {}

ConsoleDayFile::~ConsoleDayFile() {
  // A run of repeated lines at the end is not lost.
  queue_.sync([this] {
    if (const auto repeat = takeRepeatLine(); !repeat.empty()) write(repeat, lastDayTime_);
  });
  flush();
}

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

std::string ConsoleDayFile::takeRepeatLine() {
  if (repeatCount_ == 0) return {};
  const auto count = repeatCount_;
  repeatCount_ = 0;
  return format("%@--- last message repeated %lu time%s ---\n", repeatPrefix_, static_cast<unsigned long>(count),
                count > 1 ? "s" : "");
}

// Writes what has come since the last turn, one opening of the file for the lines of each day.
void ConsoleDayFile::writePending() {
  std::vector<std::pair<std::string, WallClock::time_point>> lines;
  {
    std::lock_guard lock(pendingLock_);
    lines.swap(pending_);
  }
  std::string text;
  for (auto& [line, when] : lines) {
    auto lineDay = logFileDay(when);
    if (lineDay != lastDay_) {
      // The run ends with its day: its summary goes into that day's file.
      text += takeRepeatLine();
      if (!text.empty()) write(text, lastDayTime_);
      text.clear();
      lastMessage_.reset();
      lastDay_ = std::move(lineDay);
    }
    lastDayTime_ = when;
    for (const Entry& entry : splitEntries(line)) {
      if (lastMessage_ && entry.message == *lastMessage_) {
        ++repeatCount_;
        repeatPrefix_ = entry.prefix;
        continue;
      }
      text += takeRepeatLine();
      text += entry.whole;
      lastMessage_ = std::string(entry.message);
    }
  }
  if (!text.empty()) write(text, lastDayTime_);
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
  std::string full;
  const auto admitted = budget_.admit(file, repairUtf8(text), [&] {
    full = format(kConsoleDayFileFullLine, file.filename().string(), static_cast<unsigned long long>(budget_.cap()));
    return consolePrefix(day) + full + "\n";
  });
  if (admitted.text.empty()) return;
  const auto error = appendToFile(file, admitted.text);
  if (error && reportFailure_.exchange(false)) {
    // Written from this queue, so the report's own line comes back here and is not reported again.
    ConsoleLog::log("Error: Failed to write console logs to '%@': %@", folder.string(), *error);
  }
  // Said on the console as well, once; its own line comes back here and finds the file full.
  if (admitted.filled) ConsoleLog::write(full);
}

void ConsoleDayFile::flush() {
  queue_.sync([] {});
  cleanupQueue_.sync([] {});
}

}  // namespace zirido
