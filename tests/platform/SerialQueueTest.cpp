#include "app/platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zirido {
namespace {

TEST(SerialQueue, TasksOfOneQueueRunOneAtATimeInOrder) {
  ThreadPool pool(4);
  SerialQueue queue(pool);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (++inside > 1) overlapped = true;
      order.push_back(i);  // unsynchronised on purpose: the queue is the synchronisation
      --inside;
    });
  }
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(200u, order.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(i, order[static_cast<std::size_t>(i)]);
}

TEST(SerialQueue, TwoQueuesRunAtTheSameTime) {
  ThreadPool pool(2);
  SerialQueue a(pool);
  SerialQueue b(pool);
  std::mutex m;
  std::condition_variable cv;
  bool aStarted = false;
  bool bSawA = false;
  bool aSawB = false;
  // Bounded waits: queues that ran one after the other end the test with a failure, not a hang.
  constexpr auto kLimit = std::chrono::seconds(5);
  a.async([&] {
    std::unique_lock lock(m);
    aStarted = true;
    cv.notify_all();
    aSawB = cv.wait_for(lock, kLimit, [&] { return bSawA; });
  });
  b.async([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kLimit, [&] { return aStarted; })) return;
    bSawA = true;
    cv.notify_all();
  });
  a.sync([] {});
  b.sync([] {});
  EXPECT_TRUE(aSawB);
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInline) {
  SerialQueue queue;
  bool inner = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { inner = true; });
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

}  // namespace
}  // namespace zirido
