#pragma once
// The Videohub text protocol, sending side, without any I/O: a router's state as the blocks a
// Videohub sends (its dump and its pushed changes), the blocks a client sends to switch, and
// the two answers. The server renders with it and the driver writes its switches with it; both
// read what comes back through VideohubBlockParser. Numbers are 0-based on the wire.

#include <cstdint>
#include <string>
#include <vector>

#include "app/protocols/videohub/VideohubBlockParser.hpp"

namespace zirido {

// The router as the protocol shows it: counts, labels by the program's label rule, routing and
// the operator's output locks.
struct HubState {
  bool present = false;  // a router is connected
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::vector<std::string> inputLabels;   // one per input
  std::vector<std::string> outputLabels;  // one per output
  std::vector<std::int32_t> routing;      // one per output: the 0-based input, -1 when unknown
  std::vector<bool> locked;               // one per output
  bool operator==(const HubState&) const = default;
};

// Who the server says it is in its device block.
struct HubIdentity {
  std::string modelName = "Tessaray Zirido";
  std::string friendlyName;
  std::string uniqueId;  // 12 hexadecimal digits
};

std::string renderPreamble();
std::string renderDevice(const HubState& state, const HubIdentity& identity);
std::string renderInputLabels(const HubState& state);
std::string renderOutputLabels(const HubState& state);
std::string renderRouting(const HubState& state);
std::string renderLocks(const HubState& state);
// What every client gets when it connects.
std::string renderDump(const HubState& state, const HubIdentity& identity);
// What ends the dump for clients of protocol 2.8, which wait for it before they act.
std::string renderEndPrelude();
// What clients that saw `before` must be told to see `after`: the changed lines under their
// block's header, or the device block and every table when the size or presence changed.
// Empty when nothing they can see changed.
std::string renderChanges(const HubState& before, const HubState& after, const HubIdentity& identity);

// A label as it may stand on one line of a block: no line breaks, no "$$" that a reader would
// cut it at.
std::string labelForWire(const std::string& label);

// The block that asks a Videohub to make these switches: "VIDEO OUTPUT ROUTING:" (or the
// monitoring outputs' header) and one "output input" line each.
std::string renderRouteRequest(const std::vector<VideohubRoute>& routes, bool monitoring = false);

inline constexpr const char* kAck = "ACK\n\n";
inline constexpr const char* kNak = "NAK\n\n";
inline constexpr const char* kPing = "PING:\n\n";

}  // namespace zirido
