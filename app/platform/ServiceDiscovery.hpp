#pragma once
// DNS Service Discovery: browse for services of a type, resolve one to its addresses, and
// publish our own. The core sees only this interface; AvahiServiceDiscovery talks to the
// system's avahi-daemon, the tests' ScriptedServiceDiscovery plays the network.
//
// Threading: call the operations on the main loop. Every callback arrives on the main loop
// too, never inside the call that caused it. The handles (browser, resolution, publication)
// end what they stand for when destroyed -- no callback of theirs runs afterwards -- so
// destroy them on the main loop as well.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zirido {

// One advertised service instance. Two records are the same service when name, type and
// domain are equal: one publication is seen once per interface and IP version, and the
// core wants it once.
struct DiscoveredService {
  std::string name;    // the instance name, as people read it: "Studio A"
  std::string type;    // "_matrixswitcher._tcp" (no trailing dot)
  std::string domain;  // "local" (no trailing dot)

  bool operator==(const DiscoveredService&) const = default;
  bool operator<(const DiscoveredService& other) const;
  // "Studio A._matrixswitcher._tcp.local." -- for console lines.
  std::string description() const;
};

struct DiscoveredServiceHash {
  std::size_t operator()(const DiscoveredService& service) const;
};

// "_http._tcp." and "_http._tcp" name the same type, "local." and "local" the same domain;
// these give the form without the trailing dot. An empty domain stays empty (the default).
std::string normalizeServiceType(const std::string& type);
std::string normalizeServiceDomain(const std::string& domain);

// An address that a service resolved to, with the service's port.
struct SocketAddress {
  enum class Family { IPv4, IPv6 };
  Family family = Family::IPv4;
  std::string address;    // "127.0.0.1", "::1", "fe80::1%eth0"
  std::uint16_t port = 0;
  std::uint32_t scopeId = 0;  // interface index of an IPv6 link-local address, else 0

  bool operator==(const SocketAddress&) const = default;
  // Parses "192.0.2.1", "2001:db8::1" or "fe80::1%eth0"; none when it is no address.
  static std::optional<SocketAddress> parse(const std::string& text, std::uint16_t port);
  // Fills `out` for connect(); returns the length to pass along, 0 when the text is bad.
  socklen_t toSockaddr(sockaddr_storage& out) const;
};

using TxtRecord = std::map<std::string, std::string>;

struct ResolveResult {
  bool resolved = false;
  std::string error;                    // why not, when not resolved
  std::string hostName;                 // "studio-a.local"
  std::uint16_t port = 0;
  std::vector<SocketAddress> addresses;  // IPv4 and IPv6, as the network gave them
  TxtRecord txt;
};

struct BrowseEvents {
  std::function<void(const DiscoveredService&)> found;
  std::function<void(const DiscoveredService&)> removed;
};

using ResolveCallback = std::function<void(const DiscoveredService&, const ResolveResult&)>;

struct PublishRequest {
  std::string type;    // "_matrixswitcher._tcp." (trailing dot optional)
  std::string domain;  // "" for the default domain
  std::string name;    // "" for the machine's host name
  std::uint16_t port = 0;
  TxtRecord txt;
};

struct PublicationEvents {
  // The service is on the network under `name` (which differs from the asked name after a
  // conflict).
  std::function<void(const std::string& name)> registered;
  // The daemon refused it for good; the publication stays inert.
  std::function<void(const std::string& error)> failed;
};

class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;
};

class ServiceResolution {
 public:
  virtual ~ServiceResolution() = default;
};

// A published service; destroying it withdraws the service from the network.
class ServicePublication {
 public:
  enum class State {
    Waiting,      // DNS-SD is not available yet; published as soon as it is
    Registering,  // handed to the daemon, being probed on the network
    Registered,   // on the network
    Failed,       // refused for good; see error()
  };
  virtual ~ServicePublication() = default;
  virtual std::string name() const = 0;  // the current name, after any conflict renaming
  virtual State state() const = 0;
  virtual std::string error() const = 0;
};

// The operations that can refuse at once say why in `error`, with no handle.
template <typename Handle>
struct DiscoveryResult {
  std::unique_ptr<Handle> handle;
  std::string error;
  explicit operator bool() const { return handle != nullptr; }
};

class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;

  // Browses for `type` in `domain` ("" for the default domains) until the browser is
  // destroyed. Refused only for an invalid type or domain.
  virtual DiscoveryResult<ServiceBrowser> browse(const std::string& type, const std::string& domain,
                                                 BrowseEvents events) = 0;

  // Looks up the addresses, port and TXT record of `service`. The callback runs exactly once
  // (unless the resolution is destroyed first): resolved, or not with the reason -- including
  // when nothing answers within `timeout`.
  virtual std::unique_ptr<ServiceResolution> resolve(const DiscoveredService& service,
                                                     std::chrono::milliseconds timeout,
                                                     ResolveCallback callback) = 0;

  // Publishes a service until the publication is destroyed. Refused at once for a request
  // that can never be published (bad type, domain, name or TXT key); everything else is
  // reported through `events`. A name taken on the network is replaced by the next
  // alternative ("Name #2", ...), with a console line.
  virtual DiscoveryResult<ServicePublication> publish(const PublishRequest& request,
                                                      PublicationEvents events = {}) = 0;

  // False while the daemon cannot be reached; the program then runs without discovery.
  virtual bool available() const = 0;
};

// Checks what the daemon would refuse; returns the reason, or none when the request is fine.
std::optional<std::string> validatePublishRequest(const PublishRequest& request);
std::optional<std::string> validateBrowseType(const std::string& type, const std::string& domain);

// The name DNS-SD recommends after a conflict: "Studio" -> "Studio #2" -> "Studio #3".
std::string alternativeServiceName(const std::string& name);

// The console line written when a name is taken and the next alternative is tried.
void logServiceNameConflict(const std::string& taken, const std::string& next);
// The console line written when the program goes on without discovery.
void logServiceDiscoveryUnavailable(const std::string& reason);

}  // namespace zirido
