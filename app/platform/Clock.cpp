#include "app/platform/Clock.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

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
  // Console lines come many to a second: the local time of a second is worked out once. Plain
  // arrays, so that a line logged while the thread ends finds nothing destroyed.
  thread_local std::time_t second = std::numeric_limits<std::time_t>::min();
  thread_local char secondText[64];
  thread_local std::size_t secondLength = 0;
  if (const std::time_t secs = WallClock::to_time_t(t); secs != second) {
    secondLength = formatTime(t, "%Y-%m-%d %H:%M:%S", false).copy(secondText, sizeof secondText);
    second = secs;
  }
  std::string out;
  out.reserve(secondLength + 4);
  out.append(secondText, secondLength);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  return out;
}

}  // namespace zirido
