#include "app/drivers/videohub/VideohubDirectory.hpp"

#include <algorithm>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SharedSlot.hpp"

namespace zirido {
namespace {

SharedSlot<VideohubDirectory>& currentSlot() {
  static SharedSlot<VideohubDirectory> slot;
  return slot;
}

int typeRank(const std::string& type) {
  for (std::size_t i = 0; i < std::size(kVideohubServiceTypes); ++i)
    if (type == kVideohubServiceTypes[i]) return static_cast<int>(i);
  return static_cast<int>(std::size(kVideohubServiceTypes));
}

}  // namespace

std::optional<std::string> videohubTarget(const ResolveResult& result) {
  if (!result.resolved || result.port == 0) return std::nullopt;
  const auto port = std::to_string(result.port);
  for (const auto& address : result.addresses) {
    if (address.family == SocketAddress::Family::IPv4 && address.address != "0.0.0.0")
      return address.address + ":" + port;
  }
  for (const auto& address : result.addresses) {
    if (address.family == SocketAddress::Family::IPv6 && address.address != "::")
      return "[" + address.address + "]:" + port;
  }
  return std::nullopt;
}

VideohubDirectory::VideohubDirectory(RunLoop& loop, ServiceDiscovery* discovery, NotificationCenter& center)
    : loop_(loop), discovery_(discovery), center_(center) {}

VideohubDirectory::~VideohubDirectory() = default;

std::shared_ptr<VideohubDirectory> VideohubDirectory::current() { return currentSlot().load(); }
void VideohubDirectory::setCurrent(std::shared_ptr<VideohubDirectory> directory) {
  currentSlot().store(std::move(directory));
}

void VideohubDirectory::start() {
  if (!discovery_ || !browsers_.empty()) return;
  std::weak_ptr<VideohubDirectory> weak = weak_from_this();
  for (const char* type : kVideohubServiceTypes) {
    auto result = discovery_->browse(type, "",
                                     {[weak](const DiscoveredService& s) {
                                        if (auto self = weak.lock()) self->serviceFound(s);
                                      },
                                      [weak](const DiscoveredService& s) {
                                        if (auto self = weak.lock()) self->serviceRemoved(s);
                                      }});
    if (!result) {
      ConsoleLog::log("Cannot look for Videohubs (%@): %@", type, result.error);
      continue;
    }
    browsers_.push_back(std::move(result.handle));
  }
}

std::vector<std::string> VideohubDirectory::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

bool VideohubDirectory::contains(const std::string& name) const { return present_.contains(name); }

void VideohubDirectory::serviceFound(const DiscoveredService& service) {
  auto& services = present_[service.name];
  const bool isNew = services.empty();
  services.insert(service);
  if (isNew) publishNames();
}

void VideohubDirectory::serviceRemoved(const DiscoveredService& service) {
  const auto it = present_.find(service.name);
  if (it == present_.end()) return;
  it->second.erase(service);
  if (!it->second.empty()) return;
  present_.erase(it);
  publishNames();
}

void VideohubDirectory::publishNames() {
  std::vector<std::string> names;
  for (const auto& [name, services] : present_) names.push_back(name);
  {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  center_.post(kVideohubsChangedNotification, nullptr);
}

std::unique_ptr<ServiceResolution> VideohubDirectory::resolve(const std::string& name, TargetCallback callback) {
  const auto it = present_.find(name);
  if (!discovery_ || it == present_.end() || it->second.empty()) return nullptr;
  // The type browsed first wins; among equals, the set's order keeps the choice stable.
  const DiscoveredService service = *std::min_element(
      it->second.begin(), it->second.end(),
      [](const DiscoveredService& a, const DiscoveredService& b) {
        return typeRank(a.type) != typeRank(b.type) ? typeRank(a.type) < typeRank(b.type) : a < b;
      });
  return discovery_->resolve(
      service, kResolveTimeout, [callback = std::move(callback)](const DiscoveredService&, const ResolveResult& result) {
        Target target;
        if (!result.resolved) {
          target.error = result.error.empty() ? "it did not resolve" : result.error;
        } else if (auto where = videohubTarget(result)) {
          target.hostAndPort = std::move(where);
        } else {
          target.error = "it resolved to no address";
        }
        callback(target);
      });
}

}  // namespace zirido
