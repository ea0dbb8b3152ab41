#include "app/server/BodyBudget.hpp"

#include <algorithm>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {

BodyBudget::BodyBudget(std::size_t limit) : limit_(limit) {}

bool BodyBudget::take(std::size_t bytes) {
  bool firstOfBurst = false;
  {
    std::lock_guard lock(mutex_);
    if (bytes <= limit_ - held_) {
      held_ += bytes;
      if (held_ <= limit_ / 2) refusing_ = false;
      return true;
    }
    // A burst also ends when a minute has passed without a line.
    const auto now = std::chrono::steady_clock::now();
    firstOfBurst = !refusing_ || now - lastLine_ >= std::chrono::minutes(1);
    refusing_ = true;
    if (firstOfBurst) lastLine_ = now;
  }
  if (firstOfBurst)
    ConsoleLog::log("Refusing HTTP requests (503): their bodies would hold more than %lu bytes at once",
                    static_cast<unsigned long>(limit_));
  return false;
}

void BodyBudget::give(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= std::min(bytes, held_);
  if (held_ <= limit_ / 2) refusing_ = false;
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace zirido
