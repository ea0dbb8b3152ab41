#pragma once
// The program's router served over the Videohub protocol, so that Videohub panels and
// software control whatever router the program reaches.
//
// Sockets, parsing and answers run on the core's main loop; nothing there waits for a client
// (writes are queued, each client's queue and input are capped). Switches go to a serial
// queue of the server's own, after the client has been answered, so a slow serial router never
// holds the main loop; they take the same road as a REST switch, the output objects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/server/videohub/VideohubServerProtocol.hpp"

namespace zirido {

class VideohubServer {
 public:
  // What the server needs of the program.
  struct Router {
    std::function<HubState()> state;  // main loop: the router as it is now
    std::function<OutputList()> outputs;  // any thread: the output objects that switch
    // main loop: stores an operator's label (input or output, 0-based index)
    std::function<void(bool input, const std::string& label, std::int32_t index)> setLabel;
    // main loop: whether clients may change routing and labels now; empty: they may
    std::function<bool()> allowsChanges;
  };
  struct Limits {
    std::size_t maxClients = 64;
    std::size_t inputCapacity = 128 * 1024;    // a piece without its blank line
    std::size_t outputCapacity = 4 * 1024 * 1024;  // unread bytes queued for one client
    // Routing blocks of one client accepted and not yet made: a few seconds of a slow serial
    // router's work. Past it a block is answered NAK; a client that goes on regardless for
    // this many more blocks is closed.
    std::size_t maxWaitingBlocks = 16;
    std::size_t maxRefusedInARow = 32;
  };

  VideohubServer(RunLoop& loop, Router router, HubIdentity identity, Limits limits);
  VideohubServer(RunLoop& loop, Router router, HubIdentity identity)
      : VideohubServer(loop, std::move(router), std::move(identity), Limits{}) {}
  // On the main loop, or after it has stopped.
  ~VideohubServer();
  VideohubServer(const VideohubServer&) = delete;
  VideohubServer& operator=(const VideohubServer&) = delete;

  // Main loop. Listens on `address`:`port` (0: any free port); false, with a console line,
  // when that cannot be done.
  bool start(const std::string& address, std::uint16_t port);
  // Main loop. Closes the listening socket and every client.
  void stop();
  bool isRunning() const;
  std::uint16_t port() const;       // the port listened on, 0 when not running
  std::size_t clientCount() const;  // main loop

  // The router's state may have changed: push what did to every client. Any thread; the push
  // runs on the main loop, once for any number of calls in between.
  void routerChanged();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zirido
