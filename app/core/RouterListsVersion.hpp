#pragma once
// The process's count of changes to what the lists of inputs and outputs show (routing,
// sizes, labels), for the routers that count theirs there (RouterQueries::listsVersion()),
// and the watchers that hear of each change as it is made (the live updates), so that nobody
// has to look at the count again and again to find out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace zirido {

namespace detail {

struct RouterChangeWatchers {
  std::mutex mutex;
  std::list<std::function<void()>> callbacks;
  std::atomic<std::size_t> count{0};  // read without the lock, so that a change nobody watches costs nothing more
  std::atomic<int> open{0};           // changes in several steps under way (RouterListsChange)

  static RouterChangeWatchers& instance() {
    static RouterChangeWatchers watchers;
    return watchers;
  }
  void tell() {
    // A step of a change under way: its end tells.
    if (count.load(std::memory_order_acquire) == 0 || open.load(std::memory_order_acquire) > 0) return;
    std::lock_guard lock(mutex);
    for (const auto& callback : callbacks) callback();
  }
};

}  // namespace detail

// Calls `callback` after every change noted below, on the thread that notes it, for as long
// as it lives. The callback must be quick and must neither wait nor note a change itself: it
// runs under a lock that every noting thread takes (hand the work to a loop). Once the
// destructor returns the callback is not running and is not called again.
class RouterChangeWatch {
 public:
  explicit RouterChangeWatch(std::function<void()> callback) {
    auto& watchers = detail::RouterChangeWatchers::instance();
    std::lock_guard lock(watchers.mutex);
    watchers.callbacks.push_front(std::move(callback));
    at_ = watchers.callbacks.begin();
    watchers.count.fetch_add(1, std::memory_order_acq_rel);
  }
  ~RouterChangeWatch() {
    auto& watchers = detail::RouterChangeWatchers::instance();
    std::lock_guard lock(watchers.mutex);
    watchers.callbacks.erase(at_);
    watchers.count.fetch_sub(1, std::memory_order_acq_rel);
  }
  RouterChangeWatch(const RouterChangeWatch&) = delete;
  RouterChangeWatch& operator=(const RouterChangeWatch&) = delete;

 private:
  std::list<std::function<void()>>::iterator at_;
};

// Whoever changes routing, sizes or labels notes it after the change is made, never before: a
// reader that reads the count first and the lists after then never keeps stale lists.
inline std::atomic<std::uint64_t>& routerListsVersionCounter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}
inline std::uint64_t routerListsVersion() { return routerListsVersionCounter().load(std::memory_order_acquire); }
inline void noteRouterListsChanged() {
  routerListsVersionCounter().fetch_add(1, std::memory_order_acq_rel);
  detail::RouterChangeWatchers::instance().tell();
}
// A change made in several steps, for as long as it lives (a burst from the router applied,
// and the lists brought up to date with it): the steps note their changes as ever, but the
// watchers hear only of its end, which counts as one more change, and a reader that finds one
// under way (routerListsChanging()) or the count moved while it read knows that it read half of
// it and waits for the end. On one thread; they may nest.
class RouterListsChange {
 public:
  RouterListsChange() { detail::RouterChangeWatchers::instance().open.fetch_add(1, std::memory_order_acq_rel); }
  ~RouterListsChange() {
    detail::RouterChangeWatchers::instance().open.fetch_sub(1, std::memory_order_acq_rel);
    noteRouterListsChanged();
  }
  RouterListsChange(const RouterListsChange&) = delete;
  RouterListsChange& operator=(const RouterListsChange&) = delete;
};
inline bool routerListsChanging() {
  return detail::RouterChangeWatchers::instance().open.load(std::memory_order_acquire) > 0;
}

// A change of something that the live updates show and the lists do not (the presets' names):
// the watchers hear of it, the count stays, and the lists rendered for it stay valid.
inline void noteRouterStateChanged() { detail::RouterChangeWatchers::instance().tell(); }

}  // namespace zirido
