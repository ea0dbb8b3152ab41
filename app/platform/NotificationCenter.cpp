/*
 * Keeps observers as shared entries in a list under one mutex. post() copies the matching entries
 * and calls each outside the lock, recording its thread in the entry's callers so removeObserver
 * can wait until calls on other threads finish. An ObserverToken holds an observer's id and
 * removes it when reset or destroyed.
 */
#include "app/platform/NotificationCenter.hpp"

#include <algorithm>
#include <vector>

namespace zirido {

struct NotificationCenter::Entry {
  std::uint64_t id;
  std::string name;
  const void* sender;
  Callback callback;
  bool removed = false;                   // guarded by the centre's mutex
  // One id per call in progress; a thread that posts again from inside the callback appears twice.
  std::vector<std::thread::id> callers;   // threads inside callback; guarded likewise
};

ObserverToken::ObserverToken(ObserverToken&& other) noexcept : center_(other.center_), id_(other.id_) {
  // Clearing the source keeps its destructor from removing the moved observer.
  other.center_ = nullptr;
}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    // Drops the observer held so far before taking over the other's.
    reset();
    center_ = other.center_;
    id_ = other.id_;
    other.center_ = nullptr;
  }
  return *this;
}

ObserverToken::~ObserverToken() { reset(); }

void ObserverToken::reset() {
  if (center_) center_->removeObserver(id_);
  center_ = nullptr;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* sender, Callback callback) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are never reused.
  const std::uint64_t id = nextId_++;
  entries_.push_back(std::make_shared<Entry>(Entry{id, std::move(name), sender, std::move(callback), false, {}}));
  return ObserverToken(this, id);
}

void NotificationCenter::post(std::string_view name, const void* sender) {
  // Taken as a snapshot, so observers added during this post are not called by it.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e->name == name && (e->sender == nullptr || e->sender == sender)) matching.push_back(e);
    }
  }
  const Notification note{std::string(name), sender};
  const auto self = std::this_thread::get_id();
  for (const auto& e : matching) {
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock just before the call, so removal by an earlier callback is seen.
      if (e->removed) continue;  // removed by an earlier observer of this same post
      e->callers.push_back(self);
    }
    e->callback(note);
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(e->callers.begin(), e->callers.end(), self);
      // Removes one occurrence only, leaving outer calls on this thread recorded.
      e->callers.erase(it);
    }
    // Wakes removeObserver callers waiting for this entry to go idle.
    idle_.notify_all();
  }
}

void NotificationCenter::removeObserver(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
  if (it == entries_.end()) return;
  std::shared_ptr<Entry> entry = *it;
  // Set before erasing so a post that has already copied this entry skips it.
  entry->removed = true;
  entries_.erase(it);
  // Wait out calls on other threads; a call on this thread is our own caller and must go on.
  const auto self = std::this_thread::get_id();
  idle_.wait(lock, [&] {
    return std::all_of(entry->callers.begin(), entry->callers.end(), [&](auto t) { return t == self; });
  });
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zirido
