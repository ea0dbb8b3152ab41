#pragma once
// A loopback TCP proxy that fails the link on purpose, for the network drivers' fault tests.
//
// It sits between a driver and a real peer (a simulator) and counts steps: each connection it
// accepts and each chunk it reads from either side is one step, numbered from 0. Once armed for
// step N, that step does not go through: the proxy closes both sides (FIN), resets the driver's
// side (RST), or falls silent (both sockets stay open, nothing more passes either way). From
// then on the link stays down the same way for every new connection, until heal() lets traffic
// through again. One thread, blocking sockets under poll(); the peer is connected to as each
// connection is accepted.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zirido::test {

class FaultProxy {
 public:
  enum class Fault { close, reset, silence };

  // Forwards to 127.0.0.1:`peerPort`; listens on a free loopback port.
  explicit FaultProxy(std::uint16_t peerPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;

  // Step `step` (counted from the proxy's start) fails the link with `fault`.
  void arm(std::size_t step, Fault fault);
  // Traffic goes through again; connections held silent are closed, so their ends hear of it.
  void heal();

  bool fired() const;              // the armed step has come
  // The armed step will not come any more: true when it had not come yet.
  bool disarm();
  std::size_t steps() const;       // steps seen so far
  std::size_t accepted() const;    // connections accepted so far
  // Connections whose driver side is still open (held silent ones included).
  std::size_t openConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zirido::test
