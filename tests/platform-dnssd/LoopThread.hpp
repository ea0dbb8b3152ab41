#pragma once
// A main loop on a thread of its own, and a place where callbacks leave what they saw, for
// tests that wait on events from the network.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/RunLoop.hpp"

namespace zirido::testing {

class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  RunLoop& loop() { return loop_; }

  // Runs fn on the loop and waits for it: the test plays the code that lives there.
  void run(const std::function<void()>& fn) { ASSERT_TRUE(loop_.runSync(fn)); }

 private:
  RunLoop loop_;
  std::thread thread_;
};

// What the callbacks saw, in order, and whether each ran on the loop.
class EventLog {
 public:
  void add(std::string event, bool onLoop) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      if (!onLoop) offLoop_ = true;
    }
    changed_.notify_all();
  }

  // Waits until `event` has been seen `times` times; a limit only so that a broken build
  // does not hang the suite.
  bool waitFor(const std::string& event, std::size_t times = 1,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countLocked(event) >= times; });
  }

  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return countLocked(event);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool anyOffLoop() const {
    std::lock_guard lock(mutex_);
    return offLoop_;
  }

 private:
  std::size_t countLocked(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool offLoop_ = false;
};

}  // namespace zirido::testing
