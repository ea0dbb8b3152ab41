#include "app/protocols/kumo/KumoTarget.hpp"

#include <string>

#include "app/platform/HostAndPort.hpp"
#include "app/platform/ServiceDiscovery.hpp"

namespace zirido::kumo {

bool namesAnAddress(std::string_view target) {
  // A serial number never holds a colon, nor reads as an IPv4 address.
  if (target.find(':') != std::string_view::npos) return splitHostAndPort(target, 0).has_value();
  return SocketAddress::parse(std::string(target), 0).has_value();
}

}  // namespace zirido::kumo
