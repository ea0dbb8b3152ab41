#pragma once
// Serial task queues: tasks of one queue run one at a time, in order, on a shared pool of
// threads. Built on Asio strands.

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <functional>

namespace zirido {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process's pool, created on first use, sized to the machine (at least 4 threads,
  // because serial exchanges block a thread for their whole time-out).
  static ThreadPool& shared();

  asio::thread_pool& pool() { return pool_; }
  void join();

 private:
  asio::thread_pool pool_;
};

class SerialQueue {
 public:
  explicit SerialQueue(ThreadPool& pool = ThreadPool::shared());

  // Queues fn after what is already queued on this queue.
  void async(std::function<void()> fn);
  // Runs fn on the queue and waits for it; runs it at once when called from the queue itself.
  void sync(const std::function<void()>& fn);
  // True while the calling thread runs a task of this queue.
  bool isCurrent() const;

  using Executor = asio::strand<asio::thread_pool::executor_type>;
  Executor executor() const { return strand_; }

 private:
  Executor strand_;
};

}  // namespace zirido
