#pragma once
// The main run loop: one thread running an Asio io_context. Everything that the design runs
// "on the main thread" (controllers, timers, socket events of the network drivers) is posted
// here.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zirido {

// A delayed call. Destroying or cancelling it guarantees the call does not start afterwards.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void cancel();
  bool pending() const;  // scheduled, not yet fired, not cancelled

 private:
  friend class RunLoop;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs on the calling thread until stop(). The calling thread becomes the loop's thread.
  void run();
  // Makes run() return once the handler in progress finishes; safe from any thread.
  void stop();
  bool stopped() const;

  // Queues fn to run on the loop's thread, after what is already queued.
  void post(std::function<void()> fn);
  // Runs fn on the loop's thread after `delay`; keep the Timer to be able to cancel it.
  [[nodiscard]] Timer postAfter(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Runs fn on the loop's thread and waits for it; runs it at once when already there.
  // Returns false, without waiting further, when the loop stops before fn has run.
  bool runSync(const std::function<void()>& fn);

  // True on the thread that is inside run().
  bool isCurrent() const;

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<std::thread::id> loopThread_{};
};

}  // namespace zirido
