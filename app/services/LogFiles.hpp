#pragma once
// What the technical log and the console's day files share: the day and timestamp texts, the
// append of one piece of text, the removal of day files older than 30 days, the cap on one
// day's file, and the clock they read (replaceable, so that tests and test runs can move
// across midnight).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/Clock.hpp"

namespace zirido {

using WallClockSource = std::function<WallClock::time_point()>;

// The clock of the day files: the system's, unless ZIRIDO_LOG_CLOCK_FILE names a file that
// holds a time in seconds since 1970 (re-read for every use), so that a test can move a
// running program across midnight.
WallClockSource logClockFromEnvironment();

// "2024-03-05": the day part of a day file's name (local time).
std::string logFileDay(WallClock::time_point t);
// "2024-03-05\t13:21:38\tTuesday": the timestamp column of a line (local time).
std::string logMessageTimestamp(WallClock::time_point t);

// Appends `text` to `file` (created with mode 0664 when missing). Returns the reason when
// nothing or only part of it could be written.
std::optional<std::string> appendToFile(const std::filesystem::path& file, std::string_view text);

// Day files are kept for 30 days.
inline constexpr std::chrono::seconds kLogFileLifetime{2592000};

// Deletes the files directly inside `folder` whose name starts with `prefix` and that were
// created more than 30 days before `now`. Folders are never removed; errors are ignored.
void cleanupOldLogFiles(const std::filesystem::path& folder, std::string_view prefix, WallClock::time_point now);

// The most that goes into one day file of the console or of the technical log: a router that
// talks all day long (or a peer that makes it) must not fill the disk, 30 days over.
inline constexpr std::uintmax_t kLogDayCapBytes = std::uintmax_t{256} << 20;

// Keeps one log's day files within a cap. Used from the log's own queue only.
class DayFileBudget {
 public:
  explicit DayFileBudget(std::uintmax_t capBytes = kLogDayCapBytes) : cap_(capBytes) {}

  // What of `text` (whole lines) to append to `file`: the lines that keep the file within the
  // cap and, the first time one has to be left out, `notice` after them; nothing after that
  // until another file (the next day's) is written. The size of a file already there counts,
  // so a restart does not start the day afresh.
  struct Admitted {
    std::string text;
    bool filled = false;  // the notice is at its end: the file has just reached its cap
  };
  // `notice` is made only when it is written.
  Admitted admit(const std::filesystem::path& file, std::string_view text, const std::function<std::string()>& notice);

  std::uintmax_t cap() const { return cap_; }

 private:
  std::uintmax_t cap_;
  std::optional<std::filesystem::path> file_;
  std::uintmax_t size_ = 0;
  bool full_ = false;
};

}  // namespace zirido
