#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"

#include <algorithm>

#include "app/core/DriverRegistry.hpp"
#include "app/drivers/HostAndPort.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

// "host:port", "[v6]:port" or a dotted IPv4 address names a router directly; a serial number
// never does.
bool namesAnAddress(const std::string& target) {
  if (target.find(':') != std::string::npos) return splitHostAndPort(target, 0).has_value();
  return SocketAddress::parse(target, 0).has_value();
}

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
  if (namesAnAddress(serialNumber)) {
    auto fixed = std::make_shared<KumoDeviceController>();
    fixed->setIpAddress(serialNumber);
    staticDevice_.store(std::move(fixed));
  } else if (const auto controller = controller_ ? controller_() : nullptr) {
    controller->selectDeviceWithSerialNumber(serialNumber);
  }
  const auto selected = device();
  setConnected(selected != nullptr);
  setOpen(true);
  setNumberOfInputs(0);
  setNumberOfOutputs(0);
  if (!selected) return false;
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  queue_.async([weak, selected] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->loadSize(selected)) {
      ConsoleLog::log("The KUMO at %@ does not answer", selected->ipAddress());
    }
  });
  return true;
}

bool KumoMatrixZiridoer::loadSize(const KumoGlobalController::Device& device) {
  const auto inputs = device->numberOfInputs();
  if (device->lastExchangeFailed()) return false;
  const auto outputs = device->numberOfOutputs();
  if (device->lastExchangeFailed()) return false;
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
    in[static_cast<std::size_t>(i)] = device->nameOfInputAtIndex(i);
    answering = !device->lastExchangeFailed();
  }
  for (std::int32_t o = 0; answering && o < outputs; ++o) {
    out[static_cast<std::size_t>(o)] = device->nameOfOutputAtIndex(o);
    answering = !device->lastExchangeFailed();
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
  const auto reported = device->numberOfOutputs();
  if (device->lastExchangeFailed()) {
    // The router is gone: what it routed is no longer known.
    fillOutputStates(-1);
    return;
  }
  const std::int32_t outputs = portCount(reported);
  if (outputs != numberOfOutputs()) {
    // The router changed (or answered for the first time): take its size and names anew.
    if (!loadSize(device)) return;
  }
  std::int32_t o = 0;
  for (; o < outputs; ++o) {
    const auto input = device->selectedInputForOutput(o);
    if (device->lastExchangeFailed()) break;  // it stopped answering: the rest would wait too
    setOutputState(o, input >= 0 && input < kMaxPorts ? static_cast<std::int32_t>(input) : -1);
  }
  for (; o < outputs; ++o) setOutputState(o, -1);
}

void KumoMatrixZiridoer::postMatrixChangedOnLoop() {
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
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
    const auto selected = self->device();
    if (selected) self->readRouting(selected);
    self->postMatrixChangedOnLoop();
    if (selected && self->namedOutputs_ != self->numberOfOutputs() && !selected->lastExchangeFailed()) {
      // The names cost up to two reads per port: after the routing, with a second notice.
      self->loadNames(selected);
      self->postMatrixChangedOnLoop();
    }
  });
}

void KumoMatrixZiridoer::scheduleReread() {
  std::weak_ptr<KumoMatrixZiridoer> weak = self();
  loop_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->reread_ = self->loop_.postAfter(kRereadDelay, [weak] {
      if (auto self = weak.lock()) self->refresh();
    });
  });
}

bool KumoMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  const auto selected = device();
  if (!selected || output < 0 || output >= kMaxPorts || input < 0 || input >= kMaxPorts) return false;
  bool taken = true;
  if (loop_.isCurrent()) {
    // The operator's table must not wait for the router; the re-read shows what it did.
    queue_.async([selected, input, output] { selected->selectInput(input, output); });
  } else {
    queue_.sync([&] { taken = selected->selectInput(input, output); });
  }
  scheduleReread();
  return taken;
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
