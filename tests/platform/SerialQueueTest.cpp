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
  a.async([&] {
    std::unique_lock lock(m);
    aStarted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return bSawA; });
  });
  b.async([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return aStarted; });
    bSawA = true;
    cv.notify_all();
  });
  a.sync([] {});
  b.sync([] {});
  EXPECT_TRUE(bSawA);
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
