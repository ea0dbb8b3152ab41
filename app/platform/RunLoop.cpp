#include "app/platform/RunLoop.hpp"

#include <asio/post.hpp>

#include <future>

namespace zirido {

struct Timer::State {
  explicit State(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};
};

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    // Shared ownership lets a pending wait handler keep the state alive after the Timer is gone.
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (!state_) return;
  // The flag is what guarantees the call never starts; waking the timer only frees it early.
  state_->cancelled = true;
  // Posted to the timer's executor, the thread that uses it, rather than cancelling from the
  // calling thread.
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
  state_.reset();
}

bool Timer::pending() const { return state_ && !state_->cancelled && !state_->fired; }

RunLoop::RunLoop() : guard_(asio::make_work_guard(context_)) {}

RunLoop::~RunLoop() {
  // The guard is released before stopping so the context no longer counts as having work.
  guard_.reset();
  context_.stop();
}

void RunLoop::run() {
  loopThread_ = std::this_thread::get_id();
  // Needed for run() to work again after an earlier stop().
  context_.restart();
  context_.run();
  loopThread_ = std::thread::id{};
}

void RunLoop::stop() { context_.stop(); }

bool RunLoop::stopped() const { return context_.stopped(); }

void RunLoop::post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

Timer RunLoop::postAfter(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>(context_);
  state->timer.expires_after(delay);
  state->timer.async_wait([state, fn = std::move(fn)](const asio::error_code&) {
    // Runs on expiry and on abort alike; the exchange lets only the first of firing and cancel()
    // win.
    if (state->cancelled.exchange(true)) return;
    state->fired = true;
    fn();
  });
  return Timer(state);
}

bool RunLoop::runSync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return true;
  }
  // Shared, so that a call still queued when a stopped loop makes us give up stays valid.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([fn, done] {
    fn();
    done->set_value();
  });
  // Polls every 50 ms so that a loop stopping before fn runs does not block the caller forever.
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stopped()) return false;
  }
  return true;
}

bool RunLoop::isCurrent() const { return loopThread_.load() == std::this_thread::get_id(); }

}  // namespace zirido
