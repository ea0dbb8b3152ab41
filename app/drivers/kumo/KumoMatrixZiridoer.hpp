#pragma once
// The driver of connection method 3: an AJA KUMO router found by DNS-SD and chosen by serial
// number ("Kumo Name"), or reached at a fixed "host:port" / "[v6]:port" given there instead.
//
// Every HTTP exchange runs on the driver's own serial queue, never on the caller's thread, so
// a slow or vanished KUMO holds neither the main loop nor the web server. Opening reads the
// size and the router's port names; a refresh reads every output's routing and then posts
// "Matrix Changed" on the main loop. A switch is written on the queue too, ahead of the rest of
// a refresh under way (so it waits for one exchange, not for the refresh), and the routing is
// read again 0.2 s later, whichever thread asked for the switch.
//
// Only what the router answers counts: a read that gets no answer within the exchange bound,
// or an answer other than 2xx (a login page, an error page), leaves the routing unknown and
// the driver closed and not connected, with one console line; the core reopens it with its
// back-off, and the driver is connected again once the router has answered. A refresh of a
// closed driver sends nothing, so the core may call it as often as it likes.
//
// The driver must be owned by a std::shared_ptr (its queued work holds it weakly).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/MatrixZiridoer.hpp"
#include "app/drivers/kumo/KumoGlobalController.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/SharedSlot.hpp"

namespace zirido {

class DriverRegistry;

class KumoMatrixZiridoer : public MatrixZiridoer {
 public:
  static constexpr std::chrono::milliseconds kRereadDelay{200};

  using ControllerSource = std::function<std::shared_ptr<KumoGlobalController>()>;

  // `controller` gives the discovery object at every operation (none without discovery).
  KumoMatrixZiridoer(RunLoop& loop, NotificationCenter& center, ControllerSource controller);
  ~KumoMatrixZiridoer() override;

  // Selects the device filed under `serialNumber` (or another, as the selection rule says) or,
  // for a "host:port" text, the router at that address. Returns whether a device is selected.
  // The driver is connected only once the router has answered its first exchange: the size
  // and the connection follow with the first "Matrix Changed" (or the loss, within the bound).
  bool openPort(const std::string& serialNumber) override;
  // Main loop. Fails the switches not yet written; nothing queued reaches the main loop
  // afterwards.
  void closePort() override;
  void refresh() override;
  // False when no device is selected, the router was found silent, or (from a thread other
  // than the main loop, which waits for the write) when the router did not answer 2xx. Such a
  // caller waits for at most the exchange under way and its own, each within kExchangeTimeout.
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  // As ziridoOutput(), with why a switch was not made: the router refused it (an answer other
  // than 2xx), did not answer, or the driver closed first.
  SwitchOutcome switchOutput(std::int32_t output, std::int32_t input) override;
  bool answersSwitches() const override { return true; }

  // The router's names, read when the driver opens and when the size changes.
  std::optional<std::string> inputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> outputLabelAtIndex(std::int32_t index) const override;

  // Waits until what was queued before this call has run (tests, orderly shutdown).
  void drain();
  // For tests: the exchange bounds of a router opened by address (kConnectTimeout,
  // kExchangeTimeout of KumoDeviceController). Set before opening.
  void setExchangeTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds exchange) {
    connectTimeout_ = connect;
    exchangeTimeout_ = exchange;
  }

 private:
  KumoGlobalController::Device device() const;
  // Both return false when the router stopped answering.
  bool loadSize(const KumoGlobalController::Device& device);
  bool loadNames(const KumoGlobalController::Device& device);
  void readRouting(const KumoGlobalController::Device& device);
  // Queue only. After an exchange: false, with the link taken down, when it got no answer or a
  // status other than 2xx.
  bool answered(const KumoGlobalController::Device& device);
  void linkLost(const std::string& why);
  // Queue only: writes the switches asked for so far, in order.
  void serveSwitches();
  void failPendingSwitches();
  bool isClosed() const;
  std::shared_ptr<KumoMatrixZiridoer> self();
  void postMatrixChangedOnLoop();
  void scheduleReread();

  RunLoop& loop_;
  ControllerSource controller_;
  SerialQueue queue_{kumoThreadPool()};
  SharedSlot<KumoDeviceController> staticDevice_;  // for a "host:port" target
  std::chrono::milliseconds connectTimeout_ = KumoDeviceController::kConnectTimeout;
  std::chrono::milliseconds exchangeTimeout_ = KumoDeviceController::kExchangeTimeout;
  std::atomic<bool> refreshQueued_{false};
  std::int64_t namedInputs_ = -1;   // queue only: the sizes the names were read for
  std::int64_t namedOutputs_ = -1;
  Timer reread_;  // main loop only
  std::atomic<bool> lost_{false};  // the router stopped answering; cleared by its next answer
  mutable std::mutex loopMutex_;   // closed_, and every post to the loop
  bool closed_ = false;

  struct PendingSwitch {
    KumoGlobalController::Device device;
    std::int32_t output = 0;
    std::int32_t input = 0;
    std::promise<SwitchOutcome> result;
  };
  std::mutex switchesMutex_;
  std::deque<std::shared_ptr<PendingSwitch>> switches_;

  mutable std::mutex labelsMutex_;
  std::array<std::optional<std::string>, kMaxPorts> inputNames_;
  std::array<std::optional<std::string>, kMaxPorts> outputNames_;
};

// Makes the driver of connection method 3 ("Kumo Name").
void registerKumoDriver(DriverRegistry& registry);

}  // namespace zirido
