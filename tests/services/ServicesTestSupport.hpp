#pragma once
// What the services' tests share: a clock they set by hand, UTC days, and reading a log file.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/LogFiles.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido::test {

// Days and times in these tests are UTC, whatever the machine's zone.
inline const bool kUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

inline WallClock::time_point utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return WallClock::from_time_t(::timegm(&parts));
}

class ManualClock {
 public:
  explicit ManualClock(WallClock::time_point start) : now_(start.time_since_epoch().count()) {}
  void set(WallClock::time_point t) { now_ = t.time_since_epoch().count(); }
  void advance(std::chrono::seconds s) { now_ += std::chrono::duration_cast<WallClock::duration>(s).count(); }
  WallClockSource source() {
    return [this] { return WallClock::time_point(WallClock::duration(now_.load())); };
  }

 private:
  std::atomic<WallClock::rep> now_;
};

inline void writeTextFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The lines of a file split at CR LF (the technical log's line end), without it.
inline std::vector<std::string> crlfLines(const std::filesystem::path& file) {
  const std::string text = readFile(file);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
  return lines;
}

}  // namespace zirido::test
