/*
 * Checks NotificationCenter: observers are registered by name and, if given, by sender, and are
 * called during post on the posting thread. The token that addObserver returns removes its
 * observer when reset or destroyed. Observers may add, remove or post while a delivery is running.
 * Several threads may post and register at once, and a removal blocks until a delivery running on
 * another thread has finished.
 */
#include "app/platform/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zirido {
namespace {

TEST(NotificationCenter, DeliversByNameAndSenderOnThePostingThread) {
  NotificationCenter center;
  int senderA = 0;
  int senderB = 0;
  std::vector<std::string> seen;
  std::thread::id deliveredOn;
  // A null sender matches posts from any sender.
  auto any = center.addObserver("Matrix Changed", nullptr, [&](const Notification& n) {
    seen.push_back("any:" + n.name);
    deliveredOn = std::this_thread::get_id();
  });
  auto onlyA = center.addObserver("Matrix Changed", &senderA, [&](const Notification& n) {
    EXPECT_EQ(&senderA, n.object);
    seen.push_back("onlyA");
  });
  auto other = center.addObserver("Connection Changed", nullptr, [&](const Notification&) { seen.push_back("other"); });

  // A post from senderB reaches only the observer with no sender; the one tied to senderA is
  // skipped.
  center.post("Matrix Changed", &senderB);
  EXPECT_EQ((std::vector<std::string>{"any:Matrix Changed"}), seen);
  seen.clear();
  center.post("Matrix Changed", &senderA);
  // Here the observers are called in the order they were added.
  EXPECT_EQ((std::vector<std::string>{"any:Matrix Changed", "onlyA"}), seen);

  std::thread::id poster;
  // Posted from a new thread, so the callback must run there and not on the thread that registered
  // it.
  std::thread([&] {
    poster = std::this_thread::get_id();
    center.post("Matrix Changed", nullptr);
  }).join();
  EXPECT_EQ(poster, deliveredOn);
}

TEST(NotificationCenter, AnObserverMayRemoveItselfAndOthersDuringDelivery) {
  NotificationCenter center;
  std::vector<std::string> calls;
  ObserverToken first, second, third;
  first = center.addObserver("n", nullptr, [&](const Notification&) {
    calls.push_back("first");
    // Resetting the tokens removes first and third during this very post: second is still called,
    // third is not.
    first.reset();   // itself
    third.reset();   // a later observer of the same post
  });
  second = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("second"); });
  third = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("third"); });

  center.post("n");
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), calls);
  calls.clear();
  center.post("n");
  EXPECT_EQ((std::vector<std::string>{"second"}), calls);
  // Only second is left.
  EXPECT_EQ(1u, center.observerCount());
}

TEST(NotificationCenter, AnObserverMayAddObserversAndPostDuringDelivery) {
  NotificationCenter center;
  int inner = 0;
  ObserverToken added;
  auto outer = center.addObserver("outer", nullptr, [&](const Notification&) {
    // inner is added only on the first outer post, and the nested post reaches it at once, so two
    // outer posts give inner == 2.
    if (!added.active()) added = center.addObserver("inner", nullptr, [&](const Notification&) { ++inner; });
    center.post("inner");
  });
  center.post("outer");
  center.post("outer");
  EXPECT_EQ(2, inner);
}

TEST(NotificationCenter, RemovalWaitsForADeliveryInProgressOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto token = center.addObserver("slow", nullptr, [&](const Notification&) {
    inCallback = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("slow"); });
  while (!inCallback) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  // Blocks about 30 ms, until the releaser lets the running callback finish.
  token.reset();
  // Once removal returns the callback is over: its captures may be destroyed safely.
  EXPECT_TRUE(finished);
  poster.join();
  releaser.join();
}

TEST(NotificationCenter, ConcurrentPostsAndRegistrationsAreSafe) {
  NotificationCenter center;
  // An observer present throughout sees every post exactly once, however many observers come
  // and go meanwhile.
  std::atomic<long> posted{0};
  std::atomic<long> seenBySteady{0};
  auto steady = center.addObserver("n", nullptr, [&](const Notification&) { ++seenBySteady; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&] {
      while (!stop) {
        center.post("n");
        ++posted;
      }
    });
  }
  std::atomic<long> seenByTransient{0};
  for (int i = 0; i < 300; ++i) {
    // The token dies at the end of each iteration, so each transient observer lives for one
    // iteration only.
    auto token = center.addObserver("n", nullptr, [&](const Notification&) { ++seenByTransient; });
  }
  // Wait until the posters have run while observers came and went, then stop them.
  while (posted < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_EQ(posted.load(), seenBySteady.load());
  // Only an upper bound: a transient observer may catch none of the posts.
  EXPECT_LE(seenByTransient.load(), posted.load() * 300);
  steady.reset();
  // Each transient observer is gone with its token and steady has been reset, so none are left.
  EXPECT_EQ(0u, center.observerCount());
  // And nothing is delivered to a removed observer.
  center.post("n");
  EXPECT_EQ(posted.load(), seenBySteady.load());
}

}  // namespace
}  // namespace zirido
