#pragma once
// DNS-SD through the system's avahi-daemon (Avahi client library over the D-Bus system bus).
//
// The client runs on Avahi's own threaded poll; each of its callbacks is turned into a task
// on the main loop, so the core sees found / removed / resolved / registered there. When the
// daemon cannot be reached, one console line says so and everything keeps working without
// discovery: browsers stay empty, resolutions fail, publications wait. When the daemon comes
// (back), browsers and publications resume by themselves.
//
// Destroy it on the main loop, before the RunLoop it was given.

#include <memory>

#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

class AvahiServiceDiscovery final : public ServiceDiscovery {
 public:
  explicit AvahiServiceDiscovery(RunLoop& loop);
  ~AvahiServiceDiscovery() override;
  AvahiServiceDiscovery(const AvahiServiceDiscovery&) = delete;
  AvahiServiceDiscovery& operator=(const AvahiServiceDiscovery&) = delete;

  DiscoveryResult<ServiceBrowser> browse(const std::string& type, const std::string& domain,
                                         BrowseEvents events) override;
  std::unique_ptr<ServiceResolution> resolve(const DiscoveredService& service, std::chrono::milliseconds timeout,
                                             ResolveCallback callback) override;
  DiscoveryResult<ServicePublication> publish(const PublishRequest& request, PublicationEvents events = {}) override;
  bool available() const override;

  // How long to wait before asking for the system bus again when it cannot be reached.
  static constexpr std::chrono::seconds kBusRetryInterval{15};
  // How long the rest of a resolution may take once one address has come.
  static constexpr std::chrono::milliseconds kSettleTime{1000};

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zirido
