#pragma once
// Where to connect for a host setting: "host", "host:port", "[v6]" or "[v6]:port". A host
// without a port gets the router's fixed port; simulators and port-forwarded routers give
// their own. A bare IPv6 address ("::1") is a host without a port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirido {

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostAndPort&) const = default;
};

// Nothing for text that names no usable host or port (empty host, port 0 or above 65535,
// a port that is not a number, an unclosed bracket).
std::optional<HostAndPort> splitHostAndPort(std::string_view text, std::uint16_t defaultPort);

}  // namespace zirido
