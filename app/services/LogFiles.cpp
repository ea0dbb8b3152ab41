#include "app/services/LogFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace zirido {
namespace {

constexpr std::size_t kMaxFileSystemPath = 1024;

std::tm localParts(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  return parts;
}

std::string twoDigits(int n) {
  std::string s = std::to_string(n);
  return n < 10 ? "0" + s : s;
}

std::string day(const std::tm& parts) {
  return std::to_string(parts.tm_year + 1900) + "-" + twoDigits(parts.tm_mon + 1) + "-" + twoDigits(parts.tm_mday);
}

// Fixed English names: a log reads the same whatever the locale of the program.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The time a file was made: its birth time where the file system keeps one, or its change of
// contents when that is earlier (a file restored from a backup, a file system without birth
// times).
std::optional<WallClock::time_point> creationTime(const std::filesystem::path& file, bool& removable) {
  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  removable = S_ISREG(st.stx_mode) || S_ISLNK(st.stx_mode);
  auto toTime = [](const statx_timestamp& ts) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  WallClock::time_point created = toTime(st.stx_mtime);
  if ((st.stx_mask & STATX_BTIME) != 0 && toTime(st.stx_btime) < created) created = toTime(st.stx_btime);
  return created;
}

}  // namespace

WallClockSource logClockFromEnvironment() {
  const char* file = std::getenv("ZIRIDO_LOG_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return wallNow;
  return [path = std::string(file)] {
    std::ifstream in(path);
    long long seconds = 0;
    if (in >> seconds) return WallClock::time_point(std::chrono::seconds(seconds));
    return wallNow();
  };
}

std::string logFileDay(WallClock::time_point t) { return day(localParts(t)); }

std::string logMessageTimestamp(WallClock::time_point t) {
  const std::tm parts = localParts(t);
  return day(parts) + "\t" + twoDigits(parts.tm_hour) + ":" + twoDigits(parts.tm_min) + ":" +
         twoDigits(parts.tm_sec) + "\t" + kWeekdays[parts.tm_wday % 7];
}

std::optional<std::string> appendToFile(const std::filesystem::path& file, std::string_view text) {
  if (file.native().size() >= kMaxFileSystemPath) return std::string("the path is too long");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> error;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing was written";
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !error && errno != EINTR) error = std::strerror(errno);
  return error;
}

void cleanupOldLogFiles(const std::filesystem::path& folder, std::string_view prefix, WallClock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!path.filename().native().starts_with(prefix)) continue;
    bool removable = false;
    const auto created = creationTime(path, removable);
    if (!created || !removable || now - *created <= kLogFileLifetime) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

DayFileBudget::Admitted DayFileBudget::admit(const std::filesystem::path& file, std::string_view text,
                                             const std::function<std::string()>& notice) {
  if (file != file_) {
    file_ = file;
    std::error_code ec;
    const auto existing = std::filesystem::file_size(file, ec);
    size_ = ec ? 0 : existing;
    full_ = size_ >= cap_;
  }
  if (full_) return {};
  // Whole lines only: a line cut in two would read as another message.
  std::size_t taken = 0;
  while (taken < text.size()) {
    const auto end = text.find('\n', taken);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (size_ + next > cap_) break;
    taken = next;
  }
  Admitted admitted{std::string(text.substr(0, taken))};
  size_ += taken;
  if (taken < text.size()) {
    full_ = true;
    const std::string line = notice();
    admitted.text += line;
    admitted.filled = true;
    size_ += line.size();
  }
  return admitted;
}

}  // namespace zirido
