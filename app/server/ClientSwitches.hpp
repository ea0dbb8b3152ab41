// The switch path of the servers for control clients (the Videohub and SW-P-08 servers): a
// switch a client asked for leaves the main loop on a serial queue of the server's own and goes
// to the program's output objects, the road a REST switch takes, so that a slow serial router
// never holds the main loop. Jobs still queued when the server goes are dropped; the one in
// progress finishes before the server is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/platform/SerialQueue.hpp"

namespace zirido {

class ClientSwitches {
 public:
  // What a queued job switches through, on the queue.
  class Switcher {
   public:
    explicit Switcher(std::function<OutputList()> outputs) : outputs_(std::move(outputs)) {}
    // The server has gone: the job should stop.
    bool cancelled() const { return cancelled_; }
    // The output object of 0-based `output` now, or none: the outputs may have been rebuilt
    // since the request was checked.
    std::shared_ptr<MatrixZiridoerOutput> output(int output) const;
    // Switches `output` to `input` (0-based) through its output object; a failure, and nothing
    // switched, once the server has gone or when there is no such output.
    SwitchResult switchOne(int output, int input) const;

   private:
    friend class ClientSwitches;
    const std::function<OutputList()> outputs_;
    std::atomic<bool> cancelled_{false};
    SerialQueue queue_;
  };

  // `outputs`: any thread, the program's output objects as they are now.
  explicit ClientSwitches(std::function<OutputList()> outputs);
  // Main loop. Drops the jobs still queued and waits for the one in progress: it still uses the
  // program's output objects.
  ~ClientSwitches();
  ClientSwitches(const ClientSwitches&) = delete;
  ClientSwitches& operator=(const ClientSwitches&) = delete;

  // Main loop. Runs `job` off the main loop, after the jobs queued before it; not at all once the
  // server has gone. The job may outlive the server and the client that asked.
  void queue(std::function<void(const Switcher&)> job);

 private:
  const std::shared_ptr<Switcher> switcher_;
};

}  // namespace zirido
