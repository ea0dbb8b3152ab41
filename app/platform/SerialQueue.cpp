/*
 * Provides serial queues as Asio strands over a thread pool. The shared pool has at least 4
 * threads. sync() posts fn and waits on a promise, and it runs fn at once when already on the
 * queue, since waiting on the strand from inside it would never finish.
 */
#include "app/platform/SerialQueue.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace zirido {

ThreadPool::ThreadPool(std::size_t threads) : pool_(threads) {}

ThreadPool::~ThreadPool() { pool_.join(); }

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

void ThreadPool::join() { pool_.join(); }

SerialQueue::SerialQueue(ThreadPool& pool) : strand_(asio::make_strand(pool.pool())) {}

void SerialQueue::async(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }

void SerialQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference is sound because this call does not return before the task has set
  // done.
  asio::post(strand_, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

bool SerialQueue::isCurrent() const { return strand_.running_in_this_thread(); }

}  // namespace zirido
