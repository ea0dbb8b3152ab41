#include "app/support/UploadProgressText.hpp"

#include <algorithm>
#include <cmath>

#include "app/platform/Format.hpp"

namespace zirido {
namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
constexpr auto kSpeedPeriod = std::chrono::seconds(2);

std::string megabytes(std::int64_t bytes, const char* pattern) {
  return format(pattern, static_cast<double>(bytes) / kMegabyte);
}

}  // namespace

std::string uploadProgressText(std::int64_t written, std::int64_t expected) {
  const char* pattern = static_cast<double>(expected) < kMegabyte ? "%.3f" : "%.0f";
  return format(std::string(pattern) + " MB of %@ MB", static_cast<double>(written) / kMegabyte,
                megabytes(expected, pattern));
}

std::string uploadSpeedText(double bytesPerSecond) {
  const double kilobytes = bytesPerSecond / 1024.0;
  if (kilobytes > 1000) return format("%.2f MB/s", kilobytes / 1024.0);
  return format("%.0f KB/s", kilobytes);
}

std::string remainingTimeText(double seconds) {
  if (!(seconds >= 0) || std::isinf(seconds)) return {};
  const auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole >= 86400) return format("-  About %li day(s) remaining", whole / 86400);
  if (whole >= 3600) return format("-  About %li h remaining", whole / 3600);
  if (whole >= 60) return format("-  About %li min remaining", whole / 60);
  return format("-  About %li s remaining", whole);
}

std::string uploadDurationText(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  return format("%02li:%02li:%02li", whole / 3600, whole / 60 % 60, whole % 60);
}

std::string pausedUploadText(std::int64_t written, std::int64_t expected, const std::string& why) {
  return format("%.0f MB of %.0f MB -  %@", static_cast<double>(written) / kMegabyte,
                static_cast<double>(expected) / kMegabyte, why);
}

void UploadSpeedMeter::start(Clock::time_point now) {
  uploadStart_ = periodStart_ = now;
  periodStartBytes_ = 0;
  minSpeed_ = maxSpeed_ = 0;
  speedLine_.clear();
}

void UploadSpeedMeter::resume(std::int64_t written, Clock::time_point now) {
  periodStart_ = now;
  periodStartBytes_ = written;
}

void UploadSpeedMeter::sample(std::int64_t written, std::int64_t expected, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - periodStart_).count();
  if (now - periodStart_ > kSpeedPeriod && elapsed > 0) {
    const double speed = static_cast<double>(written - periodStartBytes_) / elapsed;
    if (speed > 0) {
      minSpeed_ = minSpeed_ == 0 ? speed : std::min(minSpeed_, speed);
      maxSpeed_ = std::max(maxSpeed_, speed);
      speedLine_ = uploadSpeedText(speed) + remainingTimeText(static_cast<double>(expected - written) / speed);
    }
    periodStart_ = now;
    periodStartBytes_ = written;
  }
}

std::string UploadSpeedMeter::summaryLine(const std::string& bucket, std::int64_t size, Clock::time_point now) const {
  const double duration = std::chrono::duration<double>(now - uploadStart_).count();
  const double average = duration > 0 ? static_cast<double>(size) / duration : 0;
  // A transfer shorter than one speed period measured nothing on the way: its average is all
  // there is.
  const double low = minSpeed_ > 0 ? minSpeed_ : average;
  const double high = maxSpeed_ > 0 ? maxSpeed_ : average;
  return format(
      "Logs file uploaded to: '%@'. File Size: %.0f MB. Upload Duration: %@. Average Upload Speed: %.2f KB/s. Minimum "
      "Upload Speed: %.2f KB/s. Maximum Upload Speed: %.2f KB/s.",
      bucket, static_cast<double>(size) / kMegabyte, uploadDurationText(duration), average / 1024.0, low / 1024.0,
      high / 1024.0);
}

}  // namespace zirido
