#include "app/platform/Clock.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

namespace zirido {

std::string formatTime(WallClock::time_point t, const char* strftimeFormat, bool utc) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm parts{};
  if (utc) {
    gmtime_r(&secs, &parts);
  } else {
    localtime_r(&secs, &parts);
  }
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &parts);
  return std::string(buf, n);
}

std::string formatLocalTimestamp(WallClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  // Console lines come many to a second: the local time of a second is worked out once.
  thread_local std::optional<std::time_t> second;
  thread_local std::string secondText;
  const std::time_t secs = WallClock::to_time_t(t);
  if (second != secs) {
    secondText = formatTime(t, "%Y-%m-%d %H:%M:%S", false);
    second = secs;
  }
  std::string out;
  out.reserve(secondText.size() + 4);
  out += secondText;
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  return out;
}

}  // namespace zirido
