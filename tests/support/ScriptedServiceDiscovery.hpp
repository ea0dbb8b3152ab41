#pragma once
// An in-memory stand-in for DNS-SD, for tests of the code that uses ServiceDiscovery. The
// test plays the network: which services appear and vanish, how each resolution ends, how
// each publication fares, whether the daemon can be reached.
//
// Events go out at once, on the thread that calls the scripting method (the test's "main
// loop"), to the browsers, resolutions and publications alive at that moment. Like the real
// thing, nothing is ever called back from inside browse(), resolve() or publish().

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

class ScriptedServiceDiscovery final : public ServiceDiscovery {
 public:
  ScriptedServiceDiscovery();
  ~ScriptedServiceDiscovery() override;
  ScriptedServiceDiscovery(const ScriptedServiceDiscovery&) = delete;
  ScriptedServiceDiscovery& operator=(const ScriptedServiceDiscovery&) = delete;

  DiscoveryResult<ServiceBrowser> browse(const std::string& type, const std::string& domain,
                                         BrowseEvents events) override;
  std::unique_ptr<ServiceResolution> resolve(const DiscoveredService& service, std::chrono::milliseconds timeout,
                                             ResolveCallback callback) override;
  DiscoveryResult<ServicePublication> publish(const PublishRequest& request, PublicationEvents events = {}) override;
  bool available() const override;

  // ---- What the code under test has asked for ----

  struct BrowseRequest {
    std::string type;    // without the trailing dot
    std::string domain;  // "" for the default domains
  };
  std::vector<BrowseRequest> activeBrowsers() const;

  struct ResolveRequest {
    DiscoveredService service;
    std::chrono::milliseconds timeout{};
  };
  std::vector<ResolveRequest> pendingResolutions() const;
  std::size_t resolveRequestCount() const;  // every resolve() so far

  struct Published {
    std::string type;    // without the trailing dot
    std::string domain;  // "" for the default domain
    std::string name;    // the current name ("" stands for the host name)
    std::uint16_t port = 0;
    TxtRecord txt;
    ServicePublication::State state = ServicePublication::State::Waiting;
  };
  std::vector<Published> publications() const;  // the live ones, oldest first

  // ---- The network ----

  // A service appears: `found` to each live browser of its type (and domain, when the
  // browser named one). Returns how many browsers were told.
  std::size_t appear(const DiscoveredService& service);
  // The service is gone: `removed` to the same browsers.
  std::size_t vanish(const DiscoveredService& service);

  // Ends every pending resolution of `service`; returns how many there were.
  std::size_t answerResolution(const DiscoveredService& service, const ResolveResult& result);
  std::size_t failResolution(const DiscoveredService& service, const std::string& error);
  std::size_t timeOutResolution(const DiscoveredService& service);
  // A resolved answer with these addresses ("192.0.2.7", "fe80::1%lo", ...), all on `port`.
  // An address that does not parse is a mistake in the test and throws.
  static ResolveResult resolvedAt(const std::vector<std::string>& addresses, std::uint16_t port,
                                  TxtRecord txt = {}, std::string hostName = "scripted.local");

  // Every publication being registered is now on the network (`registered` is called).
  std::size_t confirmPublications();
  // Someone on the network has the name of our publication `name`: it takes the next
  // alternative, with the console line, and is being registered again.
  bool collide(const std::string& name);
  // The daemon refuses the publication `name` for good.
  bool rejectPublication(const std::string& name, const std::string& error);

  // The daemon goes away (one console line, browsed services removed, pending resolutions
  // fail, publications wait) or comes back (waiting publications are being registered).
  void setAvailable(bool available, const std::string& reason = "avahi-daemon is not running");

  struct Network;

 private:
  std::shared_ptr<Network> network_;
};

}  // namespace zirido
