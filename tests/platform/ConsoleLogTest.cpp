#include "app/platform/ConsoleLog.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zirido
