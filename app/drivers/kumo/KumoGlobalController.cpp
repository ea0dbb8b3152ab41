#include "app/drivers/kumo/KumoGlobalController.hpp"

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SharedSlot.hpp"

namespace zirido {
namespace {

SharedSlot<KumoGlobalController>& currentSlot() {
  static SharedSlot<KumoGlobalController> slot;
  return slot;
}

}  // namespace

KumoGlobalController::KumoGlobalController(RunLoop& loop, ServiceDiscovery* discovery)
    : loop_(loop), discovery_(discovery) {}

KumoGlobalController::~KumoGlobalController() = default;

std::shared_ptr<KumoGlobalController> KumoGlobalController::current() { return currentSlot().load(); }
void KumoGlobalController::setCurrent(std::shared_ptr<KumoGlobalController> controller) {
  currentSlot().store(std::move(controller));
}

void KumoGlobalController::start() {
  if (!discovery_ || serviceBrowser_) return;
  std::weak_ptr<KumoGlobalController> weak = weak_from_this();
  auto result = discovery_->browse(kKumoServiceType, "",
                                   {[weak](const DiscoveredService& s) {
                                      if (auto self = weak.lock()) self->serviceFound(s);
                                    },
                                    [weak](const DiscoveredService& s) {
                                      if (auto self = weak.lock()) self->serviceRemoved(s);
                                    }});
  if (!result) {
    ConsoleLog::log("Cannot look for KUMO routers: %@", result.error);
    return;
  }
  serviceBrowser_ = std::move(result.handle);
}

KumoGlobalController::DeviceMap KumoGlobalController::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void KumoGlobalController::selectDeviceWithSerialNumber(const std::optional<std::string>& serialNumber) {
  std::lock_guard lock(mutex_);
  if (serialNumber && !serialNumber->empty()) {
    if (devices_.contains(*serialNumber)) selectedDeviceSerialNumber_ = *serialNumber;
    return;
  }
  if (devices_.empty()) {
    selectedDeviceSerialNumber_.reset();
  } else {
    selectedDeviceSerialNumber_ = devices_.begin()->first;
  }
}

KumoGlobalController::Device KumoGlobalController::selectedDevice() const {
  std::lock_guard lock(mutex_);
  if (!selectedDeviceSerialNumber_) return nullptr;
  const auto it = devices_.find(*selectedDeviceSerialNumber_);
  return it == devices_.end() ? nullptr : it->second;
}

std::optional<std::string> KumoGlobalController::selectedDeviceSerialNumber() const {
  std::lock_guard lock(mutex_);
  return selectedDeviceSerialNumber_;
}

void KumoGlobalController::setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

void KumoGlobalController::serviceFound(const DiscoveredService& service) {
  present_.insert(service);
  if (!discovery_ || servicesBeingResolved_.contains(service)) return;
  std::weak_ptr<KumoGlobalController> weak = weak_from_this();
  servicesBeingResolved_[service] =
      discovery_->resolve(service, kResolveTimeout, [weak](const DiscoveredService& s, const ResolveResult& r) {
        if (auto self = weak.lock()) self->serviceResolved(s, r);
      });
}

void KumoGlobalController::serviceResolved(const DiscoveredService& service, const ResolveResult& result) {
  if (result.resolved && service.name.starts_with(kKumoServiceNamePrefix)) {
    for (const auto& address : result.addresses) {
      if (address.family != SocketAddress::Family::IPv4 || address.address == "0.0.0.0") continue;
      auto device = std::make_shared<KumoDeviceController>();
      device->setNetService(service);
      device->setBonjourName(result.hostName);
      // A router on its own port (a simulator, a forwarded router) is reached there.
      device->setIpAddress(result.port == 0 || result.port == KumoDeviceController::kDefaultPort
                               ? address.address
                               : address.address + ":" + std::to_string(result.port));
      fileDevice(std::move(device));
    }
  }
  // The handle is still running this callback: end it from the loop afterwards.
  std::weak_ptr<KumoGlobalController> weak = weak_from_this();
  loop_.post([weak, service] {
    if (auto self = weak.lock()) self->servicesBeingResolved_.erase(service);
  });
}

void KumoGlobalController::fileDevice(Device device, std::function<void()> done) {
  std::weak_ptr<KumoGlobalController> weak = weak_from_this();
  // The queue never holds the controller: its browser and resolutions end on the loop.
  queue_.async([weak, loop = &loop_, device = std::move(device), done = std::move(done)] {
    auto serialNumber = device->serialNumber();
    if (weak.expired()) return;
    loop->post([weak, device, serialNumber, done] {
      if (auto self = weak.lock()) self->filed(device, serialNumber);
      if (done) done();
    });
  });
}

void KumoGlobalController::filed(const Device& device, const std::optional<std::string>& serialNumber) {
  const auto service = device->netService();
  // The service went away while its serial number was read.
  if (service && !present_.contains(*service)) return;
  if (!serialNumber || serialNumber->empty()) {
    ConsoleLog::log("The KUMO at %@ did not tell its serial number; it is not listed", device->ipAddress());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    devices_[*serialNumber] = device;
  }
  if (delegate_.newKumoDeviceFound) delegate_.newKumoDeviceFound(device);
}

void KumoGlobalController::serviceRemoved(const DiscoveredService& service) {
  present_.erase(service);
  servicesBeingResolved_.erase(service);
  Device removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second->netService() == service) {
        removed = it->second;
        devices_.erase(it);
        break;
      }
    }
  }
  if (!removed) return;
  if (delegate_.kumoDeviceRemoved) delegate_.kumoDeviceRemoved(removed);
}

}  // namespace zirido
