// The upload's speed and time left, fed with made-up times: measured only once more than two
// seconds have passed, kept through a period without progress, restarted on resume, and the
// lowest and highest speeds in the technical log's line.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/support/UploadProgressText.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using Clock = UploadSpeedMeter::Clock;

constexpr std::int64_t kMiB = 1048576;

TEST(UploadSpeedMeter, MeasuresOncePerPeriodAndKeepsTheLastMeasure) {
  const Clock::time_point t0{};
  constexpr std::int64_t kTotal = 100 * kMiB;
  UploadSpeedMeter meter;
  meter.start(t0);
  const struct {
    std::chrono::milliseconds at;
    std::int64_t written;
    std::string line;
  } steps[] = {
      {1s, 1 * kMiB, ""},
      {2s, 2 * kMiB, ""},  // two seconds are not more than two
      {4s, 4 * kMiB, "1.00 MB/s-  About 1 min remaining"},
      {5s, 50 * kMiB, "1.00 MB/s-  About 1 min remaining"},  // within the next period
      {8s, 12 * kMiB, "2.00 MB/s-  About 44 s remaining"},
      {11s, 12 * kMiB, "2.00 MB/s-  About 44 s remaining"},  // nothing sent: no new measure
      {15s, 13 * kMiB, "256 KB/s-  About 5 min remaining"},
  };
  for (const auto& step : steps) {
    meter.sample(step.written, kTotal, t0 + step.at);
    EXPECT_EQ(meter.speedLine(), step.line) << "at " << step.at.count() << " ms";
  }
  EXPECT_EQ(meter.summaryLine("bucket", kTotal, t0 + 20s),
            "Logs file uploaded to: 'bucket'. File Size: 100 MB. Upload Duration: 00:00:20. Average Upload Speed: "
            "5120.00 KB/s. Minimum Upload Speed: 256.00 KB/s. Maximum Upload Speed: 2048.00 KB/s.");

  // Resumed after a pause: the next period starts at the resume, from the bytes sent by then.
  meter.resume(20 * kMiB, t0 + 30s);
  meter.sample(21 * kMiB, kTotal, t0 + 31s);
  EXPECT_EQ(meter.speedLine(), "256 KB/s-  About 5 min remaining");
  meter.sample(24 * kMiB, kTotal, t0 + 34s);
  EXPECT_EQ(meter.speedLine(), "1.00 MB/s-  About 1 min remaining");
}

TEST(UploadSpeedMeter, AShortUploadReportsItsAverageAsLowestAndHighest) {
  const Clock::time_point t0{};
  UploadSpeedMeter meter;
  meter.start(t0);
  meter.sample(8 * kMiB, 8 * kMiB, t0 + 1s);
  EXPECT_EQ(meter.speedLine(), "");
  EXPECT_EQ(meter.summaryLine("b", 8 * kMiB, t0 + 4s),
            "Logs file uploaded to: 'b'. File Size: 8 MB. Upload Duration: 00:00:04. Average Upload Speed: 2048.00 "
            "KB/s. Minimum Upload Speed: 2048.00 KB/s. Maximum Upload Speed: 2048.00 KB/s.");
  // A new upload forgets the last one's measures.
  meter.sample(8 * kMiB, 8 * kMiB, t0 + 9s);
  meter.start(t0 + 10s);
  EXPECT_EQ(meter.speedLine(), "");
}

TEST(UploadProgressText, PausedLine) {
  EXPECT_EQ(pausedUploadText(3 * kMiB, 40 * kMiB, "timed out"), "3 MB of 40 MB -  timed out");
}

}  // namespace
}  // namespace zirido
