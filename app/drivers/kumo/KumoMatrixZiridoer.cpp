#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"

#include <algorithm>

#include "app/core/DriverRegistry.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/protocols/kumo/KumoTarget.hpp"

namespace zirido {
namespace {

std::int32_t portCount(std::int64_t n) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, kMaxPorts)); }

}  // namespace

KumoMatrixZiridoer::KumoMatrixZiridoer(RunLoop& loop, NotificationCenter& center, ControllerSource controller)
    : MatrixZiridoer(center), loop_(loop), controller_(std::move(controller)) {}

KumoMatrixZiridoer::~KumoMatrixZiridoer() = default;

std::shared_ptr<KumoMatrixZiridoer> KumoMatrixZiridoer::self() {
  return std::static_pointer_cast<KumoMatrixZiridoer>(shared_from_this());
}

KumoGlobalController::Device KumoMatrixZiridoer::device() const {
  if (auto fixed = staticDevice_.load()) return fixed;
  const auto controller = controller_ ? controller_() : nullptr;
  return controller ? controller->selectedDevice() : nullptr;
}

bool KumoMatrixZiridoer::openPort(const std::string& serialNumber) {
  if (kumo::namesAnAddress(serialNumber)) {
    auto fixed = std::make_shared<KumoDeviceController>();
    fixed->setIpAddress(serialNumber);
    fixed->setTimeouts(connectTimeout_, exchangeTimeout_);
    staticDevice_.store(std::move(fixed));
  } else if (const auto controller = controller_ ? controller_() : nullptr) {
    controller->selectDeviceWithSerialNumber(serialNumber);
  }
  {
    std::lock_guard lock(loopMutex_);
    closed_ = false;
  }
  const auto selected = device();
  // Selecting a router is not reaching it: connected only once it has answered, so a KUMO that
  // is silent from the start is never shown connected for the length of the exchange bound.
  setConnected(false);
  setOpen(true);
  setNumberOfInputs(0);
  setNumberOfOutputs(0);
  if (!selected) return false;
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  queue_.async([weak, selected] {
    auto self = weak.lock();
    if (!self || !self->loadSize(selected)) return;
    self->lost_ = false;
    {
      // Under the lock that closing takes first: a driver closed meanwhile stays not connected.
      std::lock_guard lock(self->loopMutex_);
      if (self->closed_) return;
      self->setConnected(true);
    }
    self->postMatrixChangedOnLoop();
  });
  return true;
}

void KumoMatrixZiridoer::closePort() {
  {
    std::lock_guard lock(loopMutex_);
    closed_ = true;
  }
  // On the main loop: the timer goes with the loop, never with a queue task that still
  // holds the driver after the loop has ended.
  reread_.cancel();
  setConnected(false);
  setOpen(false);
  // Switches not written yet are failed, not dropped; an exchange under way ends on its own.
  failPendingSwitches();
}

void KumoMatrixZiridoer::failPendingSwitches() {
  std::deque<std::shared_ptr<PendingSwitch>> failed;
  {
    std::lock_guard lock(switchesMutex_);
    failed.swap(switches_);
  }
  for (auto& pending : failed) pending->result.set_value({false, kRouterLinkClosedError});
}

bool KumoMatrixZiridoer::isClosed() const {
  std::lock_guard lock(loopMutex_);
  return closed_;
}

bool KumoMatrixZiridoer::answered(const KumoGlobalController::Device& device) {
  if (isClosed()) return false;  // what the queue still holds stops here
  if (device->lastExchangeFailed()) {
    linkLost(format("The KUMO at %@ does not answer", device->ipAddress()));
    return false;
  }
  if (device->lastExchangeRefused()) {
    linkLost(format("The KUMO at %@ answers HTTP %li instead of its parameters", device->ipAddress(),
                    device->lastStatus()));
    return false;
  }
  return true;
}

void KumoMatrixZiridoer::linkLost(const std::string& why) {
  // What it routed is no longer known; the core reopens the driver with its back-off.
  fillOutputStates(-1);
  if (!lost_.exchange(true)) ConsoleLog::write(why);
  setConnected(false);
  setOpen(false);
  postMatrixChangedOnLoop();
}

bool KumoMatrixZiridoer::loadSize(const KumoGlobalController::Device& device) {
  serveSwitches();
  const auto inputs = device->numberOfInputs();
  if (!answered(device)) return false;
  serveSwitches();
  const auto outputs = device->numberOfOutputs();
  if (!answered(device)) return false;
  if (inputs > kMaxPorts || outputs > kMaxPorts || inputs < 0 || outputs < 0) {
    ConsoleLog::log("The KUMO reports %li inputs and %li outputs; only the first %i of each are used",
                    static_cast<long>(inputs), static_cast<long>(outputs), kMaxPorts);
  }
  setNumberOfInputs(portCount(inputs));
  setNumberOfOutputs(portCount(outputs));
  return true;
}

bool KumoMatrixZiridoer::loadNames(const KumoGlobalController::Device& device) {
  const auto inputs = numberOfInputs();
  const auto outputs = numberOfOutputs();
  std::array<std::optional<std::string>, kMaxPorts> in{};
  std::array<std::optional<std::string>, kMaxPorts> out{};
  bool answering = true;
  for (std::int32_t i = 0; answering && i < inputs; ++i) {
    serveSwitches();
    in[static_cast<std::size_t>(i)] = device->nameOfInputAtIndex(i);
    answering = answered(device);
  }
  for (std::int32_t o = 0; answering && o < outputs; ++o) {
    serveSwitches();
    out[static_cast<std::size_t>(o)] = device->nameOfOutputAtIndex(o);
    answering = answered(device);
  }
  {
    std::lock_guard lock(labelsMutex_);
    inputNames_ = std::move(in);
    outputNames_ = std::move(out);
  }
  if (answering) {
    namedInputs_ = inputs;
    namedOutputs_ = outputs;
  }
  return answering;
}

void KumoMatrixZiridoer::readRouting(const KumoGlobalController::Device& device) {
  serveSwitches();
  const auto reported = device->numberOfOutputs();
  if (!answered(device)) return;
  const std::int32_t outputs = portCount(reported);
  if (outputs != numberOfOutputs()) {
    // The router changed (or answered for the first time): take its size and names anew.
    if (!loadSize(device)) return;
  }
  for (std::int32_t o = 0; o < outputs; ++o) {
    // A switch asked for meanwhile goes first: it waits for one exchange, not for the refresh.
    serveSwitches();
    if (lost_) return;
    const auto input = device->selectedInputForOutput(o);
    if (!answered(device)) return;
    setOutputState(o, input >= 0 && input < kMaxPorts ? static_cast<std::int32_t>(input) : -1);
  }
}

void KumoMatrixZiridoer::serveSwitches() {
  for (;;) {
    std::shared_ptr<PendingSwitch> next;
    {
      std::lock_guard lock(switchesMutex_);
      if (switches_.empty()) return;
      next = std::move(switches_.front());
      switches_.pop_front();
    }
    SwitchOutcome outcome{false, kRouterLinkClosedError};
    // A router found silent is not asked again until it has answered a reopening.
    if (lost_) {
      outcome.error = kRouterDidNotAnswerError;
    } else if (!isClosed()) {
      outcome.made = next->device->selectInput(next->input, next->output);
      if (outcome.made) {
        outcome.error.clear();
      } else if (next->device->lastExchangeFailed()) {
        outcome.error = kRouterDidNotAnswerError;
        linkLost(format("The KUMO at %@ does not answer", next->device->ipAddress()));
      } else {
        // It answered, with a status other than 2xx.
        outcome.error = kRouterRefusedSwitchError;
      }
    }
    next->result.set_value(std::move(outcome));
  }
}

void KumoMatrixZiridoer::postMatrixChangedOnLoop() {
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  std::lock_guard lock(loopMutex_);
  if (closed_) return;  // the loop may be gone
  loop_.post([weak] {
    if (auto self = weak.lock()) self->postMatrixChanged();
  });
}

void KumoMatrixZiridoer::refresh() {
  if (refreshQueued_.exchange(true)) return;  // the queued one reads the newest routing anyway
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  queue_.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshQueued_ = false;
    // A driver that lost its router waits for the core to reopen it: nothing is sent.
    const auto selected = self->isOpen() ? self->device() : nullptr;
    if (selected) self->readRouting(selected);
    self->postMatrixChangedOnLoop();
    if (selected && !self->lost_ && self->namedOutputs_ != self->numberOfOutputs()) {
      // The names cost up to two reads per port: after the routing, with a second notice.
      self->loadNames(selected);
      self->postMatrixChangedOnLoop();
    }
  });
}

void KumoMatrixZiridoer::scheduleReread() {
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  std::lock_guard lock(loopMutex_);
  if (closed_) return;
  loop_.post([weak] {
    auto self = weak.lock();
    if (!self || self->isClosed()) return;
    self->reread_ = self->loop_.postAfter(kRereadDelay, [weak] {
      if (auto self = weak.lock()) self->refresh();
    });
  });
}

bool KumoMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  return switchOutput(output, input).made;
}

SwitchOutcome KumoMatrixZiridoer::switchOutput(std::int32_t output, std::int32_t input) {
  const auto selected = device();
  if (!selected || output < 0 || output >= kMaxPorts || input < 0 || input >= kMaxPorts) return {};
  auto pending = std::make_shared<PendingSwitch>();
  pending->device = selected;
  pending->output = output;
  pending->input = input;
  auto result = pending->result.get_future();
  {
    std::lock_guard lock(switchesMutex_);
    switches_.push_back(pending);
  }
  // Served by this task, or earlier between two exchanges of a refresh under way.
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  queue_.async([weak] {
    if (auto self = weak.lock()) self->serveSwitches();
  });
  scheduleReread();
  // The operator's table must not wait for the router; the re-read shows what it did.
  if (loop_.isCurrent()) return {true, {}};
  if (queue_.isCurrent()) serveSwitches();
  return result.get();
}

std::optional<std::string> KumoMatrixZiridoer::inputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return inputNames_[static_cast<std::size_t>(index)];
}

std::optional<std::string> KumoMatrixZiridoer::outputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return outputNames_[static_cast<std::size_t>(index)];
}

void KumoMatrixZiridoer::drain() {
  queue_.sync([] {});
}

void registerKumoDriver(DriverRegistry& registry) {
  registry.add(ConnectionMethod::kumo, [](const DriverContext& context) -> std::shared_ptr<MatrixZiridoer> {
    return std::make_shared<KumoMatrixZiridoer>(context.loop, context.center, [] { return KumoGlobalController::current(); });
  });
}

}  // namespace zirido
