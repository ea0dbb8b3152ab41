#include "app/platform/ConsoleLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zirido {
namespace {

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

}  // namespace
}  // namespace zirido
