#include "app/platform/ConsoleLog.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/Clock.hpp"

namespace zirido {
namespace {

class Recording : public ConsoleLog::Sink {
 public:
  void append(std::string line) override {
    std::lock_guard lock(mutex);
    appends.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return appends;
  }
  std::mutex mutex;
  std::vector<std::string> appends;
};

TEST(ConsoleLog, CaptureSeesEveryLineFromEveryThreadVerbatim) {
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) ConsoleLog::log("thread %i line %i", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(400u, capture.lines().size());
  EXPECT_TRUE(capture.contains("thread 3 line 99"));
  EXPECT_EQ(1u, capture.count("thread 0 line 0"));
  ConsoleLog::setEchoToStderr(true);
}

TEST(ConsoleLog, CaptureSeesOnlyLinesWrittenWhileItLives) {
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::write("before");
  {
    ConsoleLog::Capture capture;
    ConsoleLog::write("during");
    EXPECT_EQ(std::vector<std::string>{"during"}, capture.lines());
  }
  ConsoleLog::Capture later;
  ConsoleLog::write("after");
  EXPECT_EQ(std::vector<std::string>{"after"}, later.lines());
  ConsoleLog::setEchoToStderr(true);
}

TEST(ConsoleLog, ABatchWritesItsThreadsLinesTogetherWhenItEndsAndOthersAtOnce) {
  // What a sink receives is what stderr shows: one append per write.
  ConsoleLog::setEchoToStderr(false);
  auto sink = std::make_shared<Recording>();
  ConsoleLog::setSink(sink);
  ConsoleLog::Capture capture;
  {
    ConsoleLog::Batch batch;
    ConsoleLog::write("first");
    {
      ConsoleLog::Batch inner;  // adds to the outer one
      ConsoleLog::write("second");
    }
    std::thread([] { ConsoleLog::write("elsewhere"); }).join();
    ConsoleLog::write("third");
    EXPECT_EQ((std::vector<std::string>{"first", "second", "elsewhere", "third"}), capture.lines());
    ASSERT_EQ(sink->taken().size(), 1u);
    EXPECT_TRUE(sink->taken()[0].ends_with(" elsewhere\n"));
  }
  ConsoleLog::write("after");
  ConsoleLog::setSink(nullptr);
  ConsoleLog::setEchoToStderr(true);
  const auto appends = sink->taken();
  ASSERT_EQ(appends.size(), 3u);
  const std::string& together = appends[1];
  EXPECT_EQ(std::count(together.begin(), together.end(), '\n'), 3);
  const auto first = together.find(" first\n");
  const auto second = together.find(" second\n");
  const auto third = together.find(" third\n");
  EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos)
      << together;
  EXPECT_TRUE(appends[2].ends_with(" after\n"));
}

TEST(ConsoleLog, TimestampsAreTheLocalTimeToTheMillisecond) {
  // Independent of the program's own formatting: the C library's local time, and the
  // milliseconds counted by hand.
  auto expected = [](WallClock::time_point t) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = sinceEpoch / 1000;
    std::tm parts{};
    localtime_r(&secs, &parts);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(sinceEpoch % 1000));
    return std::string(text, n) + ms;
  };
  const WallClock::time_point base{std::chrono::seconds(1'767'225'599)};  // the last second of a year, UTC
  using std::chrono::milliseconds;
  // Within a second, into the next ones, and back: a second's text is never served for another.
  for (const auto offset : {0, 7, 999, 1000, 1042, 86'400'000, 2, 3'600'500}) {
    const auto t = base + milliseconds(offset);
    EXPECT_EQ(formatLocalTimestamp(t), expected(t)) << offset;
  }
}

TEST(ConsoleLog, ALineSaysWhenWhichProgramProcessAndThread) {
  ConsoleLog::setEchoToStderr(false);
  auto sink = std::make_shared<Recording>();
  ConsoleLog::setSink(sink);
  long threadId = 0;
  const auto before = formatLocalTimestamp(wallNow());
  std::thread([&] {
    threadId = static_cast<long>(syscall(SYS_gettid));
    ConsoleLog::log("switched %i of %@", 3, std::string("twelve"));
  }).join();
  const auto after = formatLocalTimestamp(wallNow());
  ConsoleLog::setSink(nullptr);
  ConsoleLog::setEchoToStderr(true);
  const auto appends = sink->taken();
  ASSERT_EQ(appends.size(), 1u);
  const std::string& line = appends[0];
  const std::string stamp = line.substr(0, before.size());
  EXPECT_TRUE(before <= stamp && stamp <= after) << line;
  EXPECT_EQ(line.substr(before.size()), " " + ConsoleLog::programName() + "[" + std::to_string(getpid()) + ":" +
                                            std::to_string(threadId) + "] switched 3 of twelve\n");
}

}  // namespace
}  // namespace zirido
