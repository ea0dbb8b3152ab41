#pragma once
// The progress sheet's figures while a file goes to the storage service: "12 MB of 40 MB",
// the speed and the time left (measured again every two seconds), and the line the technical
// log gets once the upload is done.

#include <chrono>
#include <cstdint>
#include <string>

namespace zirido {

// "0.250 MB of 0.500 MB" for less than one megabyte in all, "3 MB of 40 MB" otherwise.
std::string uploadProgressText(std::int64_t written, std::int64_t expected);
// "512 KB/s" up to 1000 KB/s, "2.50 MB/s" above.
std::string uploadSpeedText(double bytesPerSecond);
// "-  About 42 s remaining" (s, min, h or day(s)); "" when it cannot be told.
std::string remainingTimeText(double seconds);
// "01:02:05".
std::string uploadDurationText(double seconds);
// The sheet's line when a part could not be sent: "3 MB of 40 MB -  <why>".
std::string pausedUploadText(std::int64_t written, std::int64_t expected, const std::string& why);

// The speed of one upload: measured over periods of two seconds, with its lowest and highest.
class UploadSpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // A new upload starts at `now`: nothing measured yet.
  void start(Clock::time_point now);
  // A paused upload goes on from `written` bytes: the next period starts at `now`.
  void resume(std::int64_t written, Clock::time_point now);
  // `written` of `expected` bytes have gone; once a period has passed, the speed and the time
  // left are measured again.
  void sample(std::int64_t written, std::int64_t expected, Clock::time_point now);
  // The speed and the time left as last measured; "" before the first period ends.
  const std::string& speedLine() const { return speedLine_; }
  // The technical log's line for `size` bytes sent to `bucket`, the upload ending at `now`.
  std::string summaryLine(const std::string& bucket, std::int64_t size, Clock::time_point now) const;

 private:
  Clock::time_point uploadStart_{};
  Clock::time_point periodStart_{};
  std::int64_t periodStartBytes_ = 0;
  double minSpeed_ = 0, maxSpeed_ = 0;  // bytes per second
  std::string speedLine_;
};

}  // namespace zirido
