#pragma once
// What a driver does after a failed exchange: tell a silent router from a port that has gone
// away (a terminal that hung up, an adapter unplugged), which it must close so that the
// application opens it again once it is back.

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido::kit {

// true, after one console line, when `port` is open but gone; the driver then closes it.
inline bool portHasGoneAway(const SerialPortReference& port) {
  if (!port.hungUp()) return false;
  log("The serial port has gone away; closing it");
  return true;
}

}  // namespace zirido::kit
