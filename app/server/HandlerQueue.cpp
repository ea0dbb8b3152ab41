#include "app/server/HandlerQueue.hpp"

namespace zirido {

HandlerQueue::HandlerQueue() : worker_([this] { run(); }) {}

HandlerQueue::~HandlerQueue() { close(); }

void HandlerQueue::post(std::function<void()> work, std::function<void()> cancelled) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back({std::move(work), std::move(cancelled)});
      wake_.notify_one();
      return;
    }
  }
  if (cancelled) cancelled();
}

void HandlerQueue::close() {
  std::deque<Task> waiting;
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting.swap(tasks_);
    join = !joining_;
    joining_ = true;
    wake_.notify_all();
  }
  for (auto& task : waiting)
    if (task.cancelled) task.cancelled();
  if (!join || !worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();  // a handler that closes its own queue: the thread ends after it
  else
    worker_.join();
}

std::size_t HandlerQueue::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size() + (running_ ? 1 : 0);
}

void HandlerQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // closed
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      task.work();
    } catch (...) {
      // A handler's failure is its own; the queue carries on with the next one.
    }
    task = {};
    lock.lock();
    running_ = false;
  }
}

}  // namespace zirido
