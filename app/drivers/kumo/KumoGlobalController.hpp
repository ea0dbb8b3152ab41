#pragma once
// Finds AJA KUMO routers through DNS-SD: browses for web servers ("_http._tcp."), resolves
// each, keeps those whose name starts with "AJA KUMO", reads each one's serial number and files
// the device under it. One device is the selection that the KUMO driver uses.
//
// Threads: browsing, resolution and the delegate calls happen on the main loop. The serial
// number of a new device is read on the controller's own queue, so a slow KUMO never holds
// the loop. devices(), the selection and selectedDevice() may be used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/drivers/kumo/KumoDeviceController.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

inline constexpr const char* kKumoServiceType = "_http._tcp.";
inline constexpr const char* kKumoServiceNamePrefix = "AJA KUMO";

class KumoGlobalController : public std::enable_shared_from_this<KumoGlobalController> {
 public:
  using Device = std::shared_ptr<KumoDeviceController>;
  using DeviceMap = std::map<std::string, Device>;

  // What the application is told; either may be left empty.
  struct Delegate {
    std::function<void(const Device&)> newKumoDeviceFound;
    std::function<void(const Device&)> kumoDeviceRemoved;
  };

  // A resolution goes on until it answers; this only ends one that the daemon never answers.
  static constexpr std::chrono::hours kResolveTimeout{24};

  // Without discovery (none, or no daemon) the controller knows only the devices filed by hand.
  KumoGlobalController(RunLoop& loop, ServiceDiscovery* discovery);
  ~KumoGlobalController();
  KumoGlobalController(const KumoGlobalController&) = delete;
  KumoGlobalController& operator=(const KumoGlobalController&) = delete;

  // Starts browsing; call on the main loop once the object is owned by a shared_ptr.
  void start();

  DeviceMap devices() const;
  // A filed serial number selects that device; an unknown one keeps the selection; none or ""
  // selects the first device, or none when there is none.
  void selectDeviceWithSerialNumber(const std::optional<std::string>& serialNumber);
  Device selectedDevice() const;
  std::optional<std::string> selectedDeviceSerialNumber() const;

  void setDelegate(Delegate delegate);

  // The browser's events (main loop).
  void serviceFound(const DiscoveredService& service);
  void serviceRemoved(const DiscoveredService& service);
  void serviceResolved(const DiscoveredService& service, const ResolveResult& result);

  // Files `device` under its serial number (read now, off the main loop when called there):
  // what a resolution does for each address. `done` runs on the main loop afterwards.
  void fileDevice(Device device, std::function<void()> done = nullptr);

  // The process's controller, for the KUMO driver; none before the application made one.
  static std::shared_ptr<KumoGlobalController> current();
  static void setCurrent(std::shared_ptr<KumoGlobalController> controller);

 private:
  void filed(const Device& device, const std::optional<std::string>& serialNumber);

  RunLoop& loop_;
  ServiceDiscovery* discovery_;

  // Main loop only.
  std::unique_ptr<ServiceBrowser> serviceBrowser_;
  std::map<DiscoveredService, std::unique_ptr<ServiceResolution>> servicesBeingResolved_;
  std::set<DiscoveredService> present_;  // browsed and not gone
  Delegate delegate_;

  mutable std::mutex mutex_;
  DeviceMap devices_;
  std::optional<std::string> selectedDeviceSerialNumber_;

  SerialQueue queue_{kumoThreadPool()};  // serial number reads
};

}  // namespace zirido
