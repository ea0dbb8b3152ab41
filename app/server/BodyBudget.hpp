#pragma once
// The request-body bytes that all connections of a server hold at once, against a limit.
// A connection takes its body's announced length before reading it and gives it back when it
// ends; a take that would pass the limit is refused, and the first refusal of a burst says so
// on the console (a burst ends when the bytes held fall to half the limit, or after a minute).

#include <chrono>
#include <cstddef>
#include <mutex>

namespace zirido {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit);

  // False (nothing taken) when `bytes` more would pass the limit.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  bool refusing_ = false;
  std::chrono::steady_clock::time_point lastLine_;
};

}  // namespace zirido
