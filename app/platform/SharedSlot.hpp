#pragma once
// A shared_ptr that one thread replaces while others read it. A short mutex rather than
// std::atomic<std::shared_ptr>, whose lock-bit implementation ThreadSanitizer cannot follow.

#include <memory>
#include <mutex>

namespace zirido {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The old value is released outside the lock: its destructor may take time or post.
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace zirido
