#pragma once
// The bounds of the live-update streams (GET /events, see EventStream.hpp).

#include <chrono>
#include <cstddef>

namespace zirido {

struct EventStreamLimits {
  // A comment line this often keeps proxies from cutting an idle stream and finds dead peers.
  std::chrono::milliseconds keepAlive{15000};

}  // namespace zirido
