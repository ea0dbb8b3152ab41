#pragma once
// How the HTTP server announces itself over DNS Service Discovery, without knowing who does
// the announcing. The discovery layer implements ServicePublisher (over Avahi) and either hands
// it to each server or installs it process-wide; without one the server simply does not
// publish.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

using TXTRecord = std::map<std::string, std::string>;

// One service to publish.
struct NetService {
  std::string domain;  // "" for the default domains
  std::string type;    // "_matrixswitcher._tcp."
  std::string name;
  std::uint16_t port = 0;
  std::optional<TXTRecord> txtRecord;

  bool operator==(const NetService&) const = default;
};

class ServicePublisher {
 public:
  virtual ~ServicePublisher() = default;
  // Starts publishing `service` (destroying the publication withdraws it); nothing when it cannot be published (the publisher says why
  // on the console). Called on the thread that starts the server.
  virtual std::unique_ptr<ServicePublication> publish(const NetService& service) = 0;
};

// The TXT record in DNS-SD wire form: one length-prefixed "key=value" string per pair (pairs
// longer than 255 bytes are left out, as the format cannot hold them).
std::string encodeTXTRecord(const TXTRecord& record);
// The computer's host name without a final ".local", the default service name.
std::string defaultServiceName();

}  // namespace zirido
