#pragma once
// Monotonic time for time-outs and durations; wall-clock time for what people read.

#include <chrono>
#include <string>

namespace zirido {

using MonotonicClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline MonotonicClock::time_point monotonicNow() { return MonotonicClock::now(); }
inline WallClock::time_point wallNow() { return WallClock::now(); }

// Seconds elapsed since `start`, as a fraction (switch timings in the console lines).
inline double secondsSince(MonotonicClock::time_point start) {
  return std::chrono::duration<double>(monotonicNow() - start).count();
}

// Milliseconds elapsed since `start`, whole.
inline long long millisecondsSince(MonotonicClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow() - start).count();
}

// "2026-12-12 13:21:38.123" in local time, as the console prefix shows it.
std::string formatLocalTimestamp(WallClock::time_point t);

// strftime of `t` in UTC (when utc) or local time.
std::string formatTime(WallClock::time_point t, const char* strftimeFormat, bool utc);

}  // namespace zirido
