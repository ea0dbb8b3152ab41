#pragma once
// Where request handlers that may block run (a switch waits for the router's answer), so that
// they never hold the threads that accept and serve sockets: a GET stays quick while switches
// wait on a slow router. One thread, in order: the application drives one router at a time and
// its driver serialises its calls anyway, so more threads would only wait on its lock.
//
// close() cancels what waits and waits for the handler that runs; after it nothing runs, so
// whatever the handlers use may go away.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zirido {

class HandlerQueue {
 public:
  HandlerQueue();
  ~HandlerQueue();  // closes
  HandlerQueue(const HandlerQueue&) = delete;
  HandlerQueue& operator=(const HandlerQueue&) = delete;

  // Queues `work`. When the queue is closed before it runs, `cancelled` runs instead (on the
  // thread that closes, or at once when the queue is already closed).
  void post(std::function<void()> work, std::function<void()> cancelled);
  // Refuses new work, cancels what waits, and waits for the handler that runs. Not from a
  // handler of this queue.
  void close();
  // Handlers queued or running.
  std::size_t size() const;

 private:
  struct Task {
    std::function<void()> work;
    std::function<void()> cancelled;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool running_ = false;
  bool closed_ = false;
  bool joining_ = false;
  std::thread worker_;
};

}  // namespace zirido
