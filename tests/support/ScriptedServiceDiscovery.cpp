#include "tests/support/ScriptedServiceDiscovery.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {

struct ScriptedServiceDiscovery::Network {
  struct Browser {
    std::string type;
    std::string domain;
    BrowseEvents events;
    bool active = true;
    std::set<DiscoveredService> seen;  // told found and not yet removed
  };
  struct Resolution {
    DiscoveredService service;
    std::chrono::milliseconds timeout{};
    ResolveCallback callback;
    bool active = true;
  };
  struct Publication {
    Published record;
    PublicationEvents events;
    std::string error;
    bool active = true;
  };

  bool available = true;
  bool unavailableAnnounced = false;
  std::size_t resolveCount = 0;
  std::vector<std::shared_ptr<Browser>> browsers;
  std::vector<std::shared_ptr<Resolution>> resolutions;
  std::vector<std::shared_ptr<Publication>> publications;

  template <typename T>
  static void drop(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
  }

  std::shared_ptr<Publication> findPublication(const std::string& name) const {
    for (const auto& p : publications) {
      if (p->active && p->record.name == name) return p;
    }
    return nullptr;
  }

  // Our own publications of one type and domain cannot share a name: the newcomer moves on,
  // as the daemon does it.
  void avoidLocalConflict(Publication& p) {
    for (bool clash = true; clash;) {
      clash = false;
      for (const auto& other : publications) {
        if (other.get() == &p || !other->active) continue;
        if (other->record.type == p.record.type && other->record.domain == p.record.domain &&
            other->record.name == p.record.name && !p.record.name.empty()) {
          const std::string next = alternativeServiceName(p.record.name);
          logServiceNameConflict(p.record.name, next);
          p.record.name = next;
          clash = true;
          break;
        }
      }
    }
  }

  // Ends the resolutions of `service` that match; each callback runs once.
  std::size_t finish(const DiscoveredService& service, const ResolveResult& result) {
    std::vector<std::shared_ptr<Resolution>> matching;
    for (const auto& r : resolutions) {
      if (r->active && r->service == service) matching.push_back(r);
    }
    for (const auto& r : matching) {
      drop(resolutions, r);
      r->active = false;
      if (r->callback) r->callback(r->service, result);
    }
    return matching.size();
  }
};

namespace {

using Network = ScriptedServiceDiscovery::Network;

class ScriptedBrowser final : public ServiceBrowser {
 public:
  ScriptedBrowser(std::shared_ptr<Network> network, std::shared_ptr<Network::Browser> state)
      : network_(std::move(network)), state_(std::move(state)) {}
  ~ScriptedBrowser() override {
    state_->active = false;
    Network::drop(network_->browsers, state_);
  }

 private:
  std::shared_ptr<Network> network_;
  std::shared_ptr<Network::Browser> state_;
};

class ScriptedResolution final : public ServiceResolution {
 public:
  ScriptedResolution(std::shared_ptr<Network> network, std::shared_ptr<Network::Resolution> state)
      : network_(std::move(network)), state_(std::move(state)) {}
  ~ScriptedResolution() override {
    state_->active = false;
    Network::drop(network_->resolutions, state_);
  }

 private:
  std::shared_ptr<Network> network_;
  std::shared_ptr<Network::Resolution> state_;
};

class ScriptedPublication final : public ServicePublication {
 public:
  ScriptedPublication(std::shared_ptr<Network> network, std::shared_ptr<Network::Publication> state)
      : network_(std::move(network)), state_(std::move(state)) {}
  ~ScriptedPublication() override {
    state_->active = false;
    Network::drop(network_->publications, state_);
  }
  std::string name() const override { return state_->record.name; }
  State state() const override { return state_->record.state; }
  std::string error() const override { return state_->error; }

 private:
  std::shared_ptr<Network> network_;
  std::shared_ptr<Network::Publication> state_;
};

bool browserMatches(const Network::Browser& b, const DiscoveredService& service) {
  return b.active && b.type == normalizeServiceType(service.type) &&
         (b.domain.empty() || b.domain == normalizeServiceDomain(service.domain));
}

}  // namespace

ScriptedServiceDiscovery::ScriptedServiceDiscovery() : network_(std::make_shared<Network>()) {}

ScriptedServiceDiscovery::~ScriptedServiceDiscovery() {
  // Handles may outlive us; they must stay silent from now on.
  for (auto& b : network_->browsers) b->active = false;
  for (auto& r : network_->resolutions) r->active = false;
  for (auto& p : network_->publications) p->active = false;
}

DiscoveryResult<ServiceBrowser> ScriptedServiceDiscovery::browse(const std::string& type, const std::string& domain,
                                                                 BrowseEvents events) {
  if (auto problem = validateBrowseType(type, domain)) return {nullptr, *problem};
  auto state = std::make_shared<Network::Browser>();
  state->type = normalizeServiceType(type);
  state->domain = normalizeServiceDomain(domain);
  state->events = std::move(events);
  network_->browsers.push_back(state);
  return {std::make_unique<ScriptedBrowser>(network_, state), {}};
}

std::unique_ptr<ServiceResolution> ScriptedServiceDiscovery::resolve(const DiscoveredService& service,
                                                                     std::chrono::milliseconds timeout,
                                                                     ResolveCallback callback) {
  auto state = std::make_shared<Network::Resolution>();
  state->service = service;
  state->timeout = timeout;
  state->callback = std::move(callback);
  network_->resolutions.push_back(state);
  ++network_->resolveCount;
  return std::make_unique<ScriptedResolution>(network_, state);
}

DiscoveryResult<ServicePublication> ScriptedServiceDiscovery::publish(const PublishRequest& request,
                                                                      PublicationEvents events) {
  if (auto problem = validatePublishRequest(request)) return {nullptr, *problem};
  auto state = std::make_shared<Network::Publication>();
  state->record.type = normalizeServiceType(request.type);
  state->record.domain = normalizeServiceDomain(request.domain);
  state->record.name = request.name;
  state->record.port = request.port;
  state->record.txt = request.txt;
  state->record.state =
      network_->available ? ServicePublication::State::Registering : ServicePublication::State::Waiting;
  state->events = std::move(events);
  network_->publications.push_back(state);
  if (network_->available) network_->avoidLocalConflict(*state);
  return {std::make_unique<ScriptedPublication>(network_, state), {}};
}

bool ScriptedServiceDiscovery::available() const { return network_->available; }

std::vector<ScriptedServiceDiscovery::BrowseRequest> ScriptedServiceDiscovery::activeBrowsers() const {
  std::vector<BrowseRequest> list;
  for (const auto& b : network_->browsers) list.push_back({b->type, b->domain});
  return list;
}

std::vector<ScriptedServiceDiscovery::ResolveRequest> ScriptedServiceDiscovery::pendingResolutions() const {
  std::vector<ResolveRequest> list;
  for (const auto& r : network_->resolutions) list.push_back({r->service, r->timeout});
  return list;
}

std::size_t ScriptedServiceDiscovery::resolveRequestCount() const { return network_->resolveCount; }

std::vector<ScriptedServiceDiscovery::Published> ScriptedServiceDiscovery::publications() const {
  std::vector<Published> list;
  for (const auto& p : network_->publications) list.push_back(p->record);
  return list;
}

std::size_t ScriptedServiceDiscovery::appear(const DiscoveredService& service) {
  if (!network_->available) return 0;
  std::size_t told = 0;
  for (const auto& b : std::vector(network_->browsers)) {
    if (!browserMatches(*b, service)) continue;
    ++told;
    // Seen again while still there is no news, as with a real browser.
    if (!b->seen.insert(service).second) continue;
    if (b->events.found) b->events.found(service);
  }
  return told;
}

std::size_t ScriptedServiceDiscovery::vanish(const DiscoveredService& service) {
  std::size_t told = 0;
  for (const auto& b : std::vector(network_->browsers)) {
    if (!browserMatches(*b, service) || b->seen.erase(service) == 0) continue;
    ++told;
    if (b->events.removed) b->events.removed(service);
  }
  return told;
}

std::size_t ScriptedServiceDiscovery::answerResolution(const DiscoveredService& service, const ResolveResult& result) {
  return network_->finish(service, result);
}

std::size_t ScriptedServiceDiscovery::failResolution(const DiscoveredService& service, const std::string& error) {
  ResolveResult result;
  result.resolved = false;
  result.error = error;
  return network_->finish(service, result);
}

std::size_t ScriptedServiceDiscovery::timeOutResolution(const DiscoveredService& service) {
  return failResolution(service, "no answer within the time-out");
}

ResolveResult ScriptedServiceDiscovery::resolvedAt(const std::vector<std::string>& addresses, std::uint16_t port,
                                                   TxtRecord txt, std::string hostName) {
  ResolveResult result;
  result.resolved = true;
  result.hostName = std::move(hostName);
  result.port = port;
  result.txt = std::move(txt);
  for (const auto& text : addresses) {
    auto address = SocketAddress::parse(text, port);
    if (!address) throw std::invalid_argument("not an IP address: " + text);
    result.addresses.push_back(*address);
  }
  return result;
}

std::size_t ScriptedServiceDiscovery::confirmPublications() {
  std::size_t confirmed = 0;
  for (const auto& p : std::vector(network_->publications)) {
    if (!p->active || p->record.state != ServicePublication::State::Registering) continue;
    p->record.state = ServicePublication::State::Registered;
    ++confirmed;
    if (p->events.registered) p->events.registered(p->record.name);
  }
  return confirmed;
}

bool ScriptedServiceDiscovery::collide(const std::string& name) {
  auto p = network_->findPublication(name);
  if (!p || p->record.state == ServicePublication::State::Failed) return false;
  const std::string next = alternativeServiceName(name);
  logServiceNameConflict(name, next);
  p->record.name = next;
  p->record.state = ServicePublication::State::Registering;
  network_->avoidLocalConflict(*p);
  return true;
}

bool ScriptedServiceDiscovery::rejectPublication(const std::string& name, const std::string& error) {
  auto p = network_->findPublication(name);
  if (!p || p->record.state == ServicePublication::State::Failed) return false;
  p->record.state = ServicePublication::State::Failed;
  p->error = error;
  ConsoleLog::log("DNS-SD: cannot publish \"%@\" (%@): %@", name, p->record.type, error);
  if (p->events.failed) p->events.failed(error);
  return true;
}

void ScriptedServiceDiscovery::setAvailable(bool available, const std::string& reason) {
  Network& n = *network_;
  if (available == n.available) return;
  n.available = available;
  if (available) {
    n.unavailableAnnounced = false;
    for (const auto& p : n.publications) {
      if (p->record.state != ServicePublication::State::Waiting) continue;
      p->record.state = ServicePublication::State::Registering;
      n.avoidLocalConflict(*p);
    }
    return;
  }
  if (!n.unavailableAnnounced) {
    n.unavailableAnnounced = true;
    logServiceDiscoveryUnavailable(reason);
  }
  for (const auto& p : n.publications) {
    if (p->record.state != ServicePublication::State::Failed) p->record.state = ServicePublication::State::Waiting;
  }
  for (const auto& b : std::vector(n.browsers)) {
    const std::set<DiscoveredService> seen = std::move(b->seen);
    b->seen.clear();
    for (const auto& service : seen) {
      if (b->active && b->events.removed) b->events.removed(service);
    }
  }
  std::set<DiscoveredService> pending;
  for (const auto& r : n.resolutions) pending.insert(r->service);
  for (const auto& service : pending) failResolution(service, "DNS-SD is not available");
}

}  // namespace zirido
