/*
 * Checks RunLoop: calls posted to it run in order on the thread inside run(), and postAfter timers
 * fire in deadline order unless their Timer handle is cancelled or destroyed. runSync runs a call
 * on the loop thread and waits for it, running it inline when already on that thread. run()
 * returns after stop(), and runSync on a stopped loop returns false without running the call.
 */
#include "app/platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zirido {
namespace {

using namespace std::chrono_literals;

// Runs a loop on its own thread for the length of a test.
class LoopThread {
 public:
  // loop is declared before thread_ and so is built first, before the new thread calls run() on
  // it.
  LoopThread() : thread_([this] { loop.run(); }) {}
  ~LoopThread() {
    // Without stop, run() would not return and the join would hang.
    loop.stop();
    thread_.join();
  }
  RunLoop loop;

 private:
  std::thread thread_;
};

TEST(RunLoop, PostedCallsRunInOrderOnTheLoopThread) {
  RunLoop loop;
  std::vector<int> order;
  bool onLoop = true;
  for (int i = 0; i < 5; ++i) {
    loop.post([&, i] {
      order.push_back(i);
      onLoop = onLoop && loop.isCurrent();
    });
  }
  // Posts made before run() are kept and run in order once it starts; stop goes last, so all five
  // run first.
  loop.post([&] { loop.stop(); });
  // isCurrent is false outside run(), even on the thread that is about to run it.
  EXPECT_FALSE(loop.isCurrent());
  loop.run();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.isCurrent());
}

TEST(RunLoop, TimersFireInOrderOfTheirDeadlinesAndCancelledOnesNever) {
  RunLoop loop;
  std::vector<std::string> fired;
  // Deadlines are 10, 30, 30, 60 and 100 ms; the stop timer at 100 ms ends run() after late has
  // fired.
  Timer late = loop.postAfter(60ms, [&] { fired.push_back("late"); });
  Timer early = loop.postAfter(10ms, [&] { fired.push_back("early"); });
  Timer cancelled = loop.postAfter(30ms, [&] { fired.push_back("cancelled"); });
  Timer dropped = loop.postAfter(30ms, [&] { fired.push_back("dropped"); });
  Timer stop = loop.postAfter(100ms, [&] { loop.stop(); });
  EXPECT_TRUE(cancelled.pending());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  { Timer gone = std::move(dropped); }  // destroying the handle cancels the call
  loop.run();
  EXPECT_EQ((std::vector<std::string>{"early", "late"}), fired);
  EXPECT_FALSE(early.pending());
}

TEST(RunLoop, CancelFromAnotherThreadBeforeTheDeadlineWins) {
  LoopThread t;
  std::atomic<int> calls{0};
  Timer timer = t.loop.postAfter(50ms, [&] { ++calls; });
  std::thread([&] { timer.cancel(); }).join();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(0, calls.load());
}

TEST(RunLoop, RunSyncWaitsForTheLoopAndRunsInlineOnIt) {
  LoopThread t;
  std::thread::id ranOn;
  EXPECT_TRUE(t.loop.runSync([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_NE(std::this_thread::get_id(), ranOn);
  bool nested = false;
  // The inner runSync is called on the loop thread and runs inline instead of waiting for itself.
  EXPECT_TRUE(t.loop.runSync([&] { t.loop.runSync([&] { nested = t.loop.isCurrent(); }); }));
  EXPECT_TRUE(nested);
}

TEST(RunLoop, RunSyncGivesUpWhenTheLoopIsStopped) {
  RunLoop loop;
  // Stopped before run() was ever called.
  loop.stop();
  bool ran = false;
  EXPECT_FALSE(loop.runSync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zirido
