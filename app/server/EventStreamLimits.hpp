#pragma once
// The bounds of the live-update streams (GET /events, see EventStream.hpp).

#include <chrono>
#include <cstddef>

namespace zirido {

struct EventStreamLimits {
  // A comment line this often keeps proxies from cutting an idle stream and finds dead peers.
  std::chrono::milliseconds keepAlive{15000};
  // Subscribers of one server at once; one more is answered 503.
  std::size_t maxSubscribers = 1000;
  // Events that wait for one subscriber; past that they are replaced by one snapshot.
  std::size_t queueLength = 32;
  // The kernel's send buffer of a subscriber's socket: what it holds for a peer that reads
  // nothing stays small too.
  int sendBuffer = 32 * 1024;
  // A write that the peer takes nothing of for this long ends the stream.
  std::chrono::seconds stallLimit{120};
  // Events kept for subscribers that come back with Last-Event-ID.
  std::size_t historyLength = 256;

  // The defaults, with ZIRIDO_EVENTS_KEEPALIVE_MS and ZIRIDO_EVENTS_MAX_SUBSCRIBERS read from
  // the environment: the tests of the programs shorten and lower them there.
  static const EventStreamLimits& standard();
};

}  // namespace zirido
