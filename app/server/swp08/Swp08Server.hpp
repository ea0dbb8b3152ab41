#pragma once
// The program's router served over SW-P-08, so that a facility's control system or panels
// drive whatever router the program reaches, as one matrix and level: the matrix and level of
// a request are answered as they were asked (a router of one matrix and level has no other).
//
// Interrogates and tally dumps are answered from the routing as it is now; a connect goes the
// way of a REST switch (the output objects, off the main loop on a queue of the server's own)
// and is answered CONNECTED, to every client, only once the router confirmed it; a refused
// switch is answered with the destination's tally as it stands. Every change of routing,
// whoever made it, goes to every client as CONNECTED. Names are the labels, cut or padded to
// the length asked. A connect to an output the operator locked, or while the access policy
// refuses changes, is answered NAK.
//
// Sockets, parsing and answers run on the core's main loop; each client's queue of unread
// bytes and its switches waiting for the router are capped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/protocols/videohub/VideohubBlocks.hpp"

namespace zirido {

class Swp08Server {
 public:
  struct Router {
    std::function<HubState()> state;      // main loop: the router as it is now
    std::function<OutputList()> outputs;  // any thread: the output objects that switch
    std::function<bool()> allowsChanges;  // main loop: whether clients may switch now; empty: they may
    // Main loop: state() without its labels, for switches, interrogates, dumps and changes, which
    // need none (building 2,048 labels is most of a big router's state()); empty: state().
    std::function<HubState()> stateWithoutLabels;
  };
  struct Limits {
    std::size_t maxClients = 64;
    std::size_t outputCapacity = 4 * 1024 * 1024;  // unread bytes queued for one client
    std::size_t maxWaitingSwitches = 64;           // one client's connects not yet made
  };

  Swp08Server(RunLoop& loop, Router router, Limits limits);
  Swp08Server(RunLoop& loop, Router router) : Swp08Server(loop, std::move(router), Limits{}) {}
  ~Swp08Server();
  Swp08Server(const Swp08Server&) = delete;
  Swp08Server& operator=(const Swp08Server&) = delete;

  // Main loop. Listens on `address`:`port` (0: any free port); false, with a console line,
  // when that cannot be done.
  bool start(const std::string& address, std::uint16_t port);
  void stop();
  std::uint16_t port() const;
  // The router's state may have changed: tell every client what did. Any thread.
  void routerChanged();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zirido
