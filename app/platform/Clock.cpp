#include "app/platform/Clock.hpp"

#include <cstdio>
#include <ctime>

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
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms < 0 ? ms + 1000 : ms));
  return formatTime(t, "%Y-%m-%d %H:%M:%S", false) + frac;
}

}  // namespace zirido
