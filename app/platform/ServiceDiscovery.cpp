#include "app/platform/ServiceDiscovery.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <net/if.h>

#include <cstring>
#include <tuple>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {

bool DiscoveredService::operator<(const DiscoveredService& other) const {
  return std::tie(name, type, domain) < std::tie(other.name, other.type, other.domain);
}

std::string DiscoveredService::description() const {
  return name + "." + type + "." + (domain.empty() ? std::string("local") : domain) + ".";
}

std::size_t DiscoveredServiceHash::operator()(const DiscoveredService& service) const {
  const std::hash<std::string> h;
  std::size_t seed = h(service.name);
  seed ^= h(service.type) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(service.domain) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

namespace {

std::string withoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string normalizeServiceType(const std::string& type) { return withoutTrailingDot(type); }

std::string normalizeServiceDomain(const std::string& domain) { return withoutTrailingDot(domain); }

std::optional<SocketAddress> SocketAddress::parse(const std::string& text, std::uint16_t port) {
  SocketAddress result;
  result.port = port;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    result.family = Family::IPv4;
    result.address = text;
    return result;
  }
  std::string host = text;
  std::uint32_t scope = 0;
  if (const auto percent = text.find('%'); percent != std::string::npos) {
    host = text.substr(0, percent);
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    scope = if_nametoindex(zone.c_str());
    if (scope == 0) {
      // A numeric zone is an interface index as it stands.
      char* end = nullptr;
      const unsigned long index = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0' || index == 0 || index > UINT32_MAX) return std::nullopt;
      scope = static_cast<std::uint32_t>(index);
    }
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  result.family = Family::IPv6;
  result.address = text;
  result.scopeId = scope;
  return result;
}

socklen_t SocketAddress::toSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == Family::IPv4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) return 0;
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_scope_id = scopeId;
  const std::string host = address.substr(0, address.find('%'));
  if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) return 0;
  return sizeof(sockaddr_in6);
}

std::optional<std::string> validateBrowseType(const std::string& type, const std::string& domain) {
  const std::string t = normalizeServiceType(type);
  if (!avahi_is_valid_service_type_strict(t.c_str())) {
    return "\"" + type + "\" is not a DNS-SD service type (like \"_name._tcp.\")";
  }
  const std::string d = normalizeServiceDomain(domain);
  if (!d.empty() && !avahi_is_valid_domain_name(d.c_str())) return "\"" + domain + "\" is not a domain name";
  return std::nullopt;
}

std::optional<std::string> validatePublishRequest(const PublishRequest& request) {
  if (auto problem = validateBrowseType(request.type, request.domain)) return problem;
  if (!request.name.empty() && !avahi_is_valid_service_name(request.name.c_str())) {
    return "\"" + request.name + "\" is not a DNS-SD service name (1 to 63 bytes)";
  }
  for (const auto& [key, value] : request.txt) {
    if (key.empty()) return std::string("a TXT record key is empty");
    for (const unsigned char c : key) {
      // Keys are printable US-ASCII without "=" (the separator).
      if (c < 0x20 || c > 0x7e || c == '=') return "the TXT record key \"" + key + "\" has a character not allowed in keys";
    }
    if (key.size() + 1 + value.size() > 255) return "the TXT record entry \"" + key + "\" is longer than 255 bytes";
  }
  return std::nullopt;
}

std::string alternativeServiceName(const std::string& name) {
  char* next = avahi_alternative_service_name(name.c_str());
  if (next == nullptr) return name + " #2";
  std::string result(next);
  avahi_free(next);
  return result;
}

void logServiceNameConflict(const std::string& taken, const std::string& next) {
  ConsoleLog::log("DNS-SD: the service name \"%@\" is already in use on the network; publishing as \"%@\"", taken,
                  next);
}

void logServiceDiscoveryUnavailable(const std::string& reason) {
  ConsoleLog::log("DNS-SD is not available: %@; running without service discovery", reason);
}

}  // namespace zirido
