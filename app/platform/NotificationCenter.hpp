#pragma once
// The process-wide notification centre: observers register for a name, optionally for one
// sender only; post() delivers synchronously on the posting thread, in registration order.
//
// Guarantees: an observer may remove itself or any other observer while being called; once
// removeObserver() (or the token's destruction) returns, the observer is not running on any
// other thread and will not be called again. A call in progress on the removing thread itself
// finishes normally.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zirido {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender; compared by identity only
};

class NotificationCenter;

// Keeps an observer registered for as long as it lives.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken();

  void reset();  // removes the observer now
  bool active() const { return center_ != nullptr; }

 private:
  friend class NotificationCenter;
  ObserverToken(NotificationCenter* center, std::uint64_t id) : center_(center), id_(id) {}
  NotificationCenter* center_ = nullptr;
  std::uint64_t id_ = 0;
};

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The one centre of the process, shared with the plug-ins.
  static NotificationCenter& defaultCenter();

  // sender == nullptr: every sender.
  [[nodiscard]] ObserverToken addObserver(std::string name, const void* sender, Callback callback);
  void post(std::string_view name, const void* sender = nullptr);
  std::size_t observerCount() const;

 private:
  friend class ObserverToken;
  struct Entry;
  void removeObserver(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::shared_ptr<Entry>> entries_;
  std::uint64_t nextId_ = 1;
};

}  // namespace zirido
