#include "app/scripting/ScriptingBridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "app/core/MatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {

namespace scripting {

std::string outputPath(std::int32_t n) { return std::string(kOutputsPath) + "/" + std::to_string(n); }

std::optional<Refusal> checkSwitch(std::int32_t output, std::int32_t input, std::size_t outputs,
                                   std::int32_t inputs) {
  if (output < 1 || static_cast<std::size_t>(output) > outputs) {
    return Refusal{kErrorNoSuchOutput,
                   format("Output %i does not exist: the router has %lu outputs now", output, outputs)};
  }
  if (inputs <= 0) {
    return Refusal{kErrorInputOutOfRange,
                   format("Input %i is out of range: the router reports no inputs (is it connected?)", input)};
  }
  if (input < 1 || input > inputs) {
    return Refusal{kErrorInputOutOfRange,
                   format("Input %i is out of range: the inputs are numbered from 1 to %i", input, inputs)};
  }
  return std::nullopt;
}

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() {
  rung_ = true;
  const std::uint64_t one = 1;
  // A full counter (never in practice) already wakes the reader: nothing to do on EAGAIN.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool Doorbell::takeRinging() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
  return rung_.exchange(false);
}

}  // namespace scripting

void ReloadForwardingView::setStatus(const std::string& text, const std::string& imageName) {
  inner_.setStatus(text, imageName);
}

void ReloadForwardingView::reloadTable() {
  inner_.reloadTable();
  if (auto doorbell = doorbell_.load()) doorbell->ring();
}

// ---------------------------------------------------------------------------------------------

using namespace scripting;

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int kCallsPerTurn = 64;

std::int32_t clampCount(std::int64_t n) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, kMaxPorts)); }

// What a script reads as an output's input: 1-based, 0 while no routing is reported.
std::int32_t scriptInput(std::int32_t zeroBased, std::int32_t inputs) {
  return zeroBased >= 0 && zeroBased < inputs ? zeroBased + 1 : 0;
}

struct OutputState {
  std::int32_t input = 0;
  std::string name;
  bool locked = false;
  std::string lockedBy;  // "router" when the router itself reports the lock
};

OutputState outputStateAt(const TableSnapshot& snapshot, std::size_t row) {
  const std::int32_t inputs = clampCount(snapshot.numberOfInputs);
  OutputState state;
  state.input = scriptInput(snapshot.routing[row], inputs);
  if (row < snapshot.outputLabels.size()) state.name = snapshot.outputLabels[row];
  const bool byRouter = row < snapshot.lockedByRouter.size() && snapshot.lockedByRouter[row];
  state.locked = (row < snapshot.locked.size() && snapshot.locked[row]) || byRouter;
  if (byRouter) state.lockedBy = "router";
  return state;
}

}  // namespace

// Everything on the bus, owned by the bus thread; every callback below runs there.
class ScriptingBridge::Service {
 public:
  Service(sdbus::IConnection& connection, const RouterQueries& router, SnapshotSource snapshot)
      : connection_(connection), router_(router), snapshot_(std::move(snapshot)) {
    root_ = sdbus::createObject(connection_, kRootPath);
    root_->registerProperty("Outputs").onInterface(kRootInterface).withGetter([this] {
      std::vector<sdbus::ObjectPath> paths;
      paths.reserve(outputs_.size());
      for (std::size_t i = 0; i < outputs_.size(); ++i) paths.emplace_back(outputPath(static_cast<std::int32_t>(i + 1)));
      return paths;
    });
    root_->registerProperty("NumberOfInputs").onInterface(kRootInterface).withGetter([this] { return inputs_; });
    root_->registerProperty("NumberOfOutputs").onInterface(kRootInterface).withGetter([this] {
      return static_cast<std::int32_t>(outputs_.size());
    });
    root_->registerProperty("Connected").onInterface(kRootInterface).withGetter([this] { return connected_; });
    root_->finishRegistration();
  }

  // Brings the objects in line with the router's latest snapshot and announces the differences.
  void sync() {
    auto snapshot = snapshot_ ? snapshot_() : nullptr;
    if (!snapshot) snapshot = std::make_shared<const TableSnapshot>();
    const std::size_t rows = std::min<std::size_t>(snapshot->routing.size(), kMaxPorts);
    const std::size_t before = outputs_.size();

    // Objects go before anything announces the smaller size, so that a script that saw the new
    // size never reaches an output beyond it.
    while (outputs_.size() > rows) outputs_.pop_back();
    for (std::size_t i = 0; i < std::min(before, rows); ++i) announce(i, outputStateAt(*snapshot, i));
    for (std::size_t i = before; i < rows; ++i) addOutput(i, outputStateAt(*snapshot, i));

    std::vector<std::string> changed;
    if (rows != before) {
      changed.emplace_back("Outputs");
      changed.emplace_back("NumberOfOutputs");
    }
    if (const auto inputs = clampCount(snapshot->numberOfInputs); inputs != inputs_) {
      inputs_ = inputs;
      changed.emplace_back("NumberOfInputs");
    }
    if (snapshot->connected != connected_) {
      connected_ = snapshot->connected;
      changed.emplace_back("Connected");
    }
    if (!changed.empty()) root_->emitPropertiesChangedSignal(kRootInterface, changed);
  }

 private:
  struct Output {
    OutputState state;
    std::unique_ptr<sdbus::IObject> object;
  };

  void addOutput(std::size_t row, OutputState state) {
    const auto n = static_cast<std::int32_t>(row + 1);
    auto object = sdbus::createObject(connection_, outputPath(n));
    object->registerProperty("Input")
        .onInterface(kOutputInterface)
        .withGetter([this, n] { return readInput(n); })
        .withSetter([this, n](const std::int32_t& input) { writeInput(n, input); });
    object->registerProperty("Name").onInterface(kOutputInterface).withGetter([this, row] {
      return outputs_[row].state.name;
    });
    object->registerProperty("Locked").onInterface(kOutputInterface).withGetter([this, row] {
      return outputs_[row].state.locked;
    });
    object->registerProperty("LockedBy").onInterface(kOutputInterface).withGetter([this, row] {
      return outputs_[row].state.lockedBy;
    });
    object->finishRegistration();
    outputs_.push_back(Output{std::move(state), std::move(object)});
  }

  // One PropertiesChanged with the properties of output `row` that differ from what was
  // announced, carrying the values of the snapshot (the input a script reads may run ahead of
  // it for a moment after a switch of its own).
  void announce(std::size_t row, OutputState now) {
    auto& output = outputs_[row];
    std::map<std::string, sdbus::Variant> changed;
    if (now.input != output.state.input) changed.emplace("Input", sdbus::Variant(now.input));
    if (now.name != output.state.name) changed.emplace("Name", sdbus::Variant(now.name));
    if (now.locked != output.state.locked) changed.emplace("Locked", sdbus::Variant(now.locked));
    if (now.lockedBy != output.state.lockedBy) changed.emplace("LockedBy", sdbus::Variant(now.lockedBy));
    output.state = std::move(now);
    if (changed.empty()) return;
    auto signal = output.object->createSignal(kPropertiesInterface, "PropertiesChanged");
    signal << std::string(kOutputInterface) << changed << std::vector<std::string>{};
    output.object->emitSignal(signal);
  }

  std::int32_t readInput(std::int32_t n) const {
    const auto outputs = router_.outputs();
    const auto i = static_cast<std::size_t>(n - 1);
    if (i >= outputs.size() || !outputs[i]) {
      throw sdbus::Error(kErrorNoSuchOutput,
                         format("Output %i does not exist: the router has %lu outputs now", n, outputs.size()));
    }
    return scriptInput(outputs[i]->inputAsInt(), clampCount(router_.numberOfInputs()));
  }

  // The same checks as a REST switch, then the output object's own switch.
  void writeInput(std::int32_t n, std::int32_t input) const {
    const auto outputs = router_.outputs();
    if (auto refusal = checkSwitch(n, input, outputs.size(), clampCount(router_.numberOfInputs()))) {
      throw sdbus::Error(refusal->name, refusal->message);
    }
    const auto& output = outputs[static_cast<std::size_t>(n - 1)];
    if (!output) throw sdbus::Error(kErrorNoSuchOutput, format("Output %i does not exist", n));
    // The router's own lock is refused before anything is sent, in the REST API's words.
    if (const auto device = output->device(); device && device->outputLockedByRouter(output->index())) {
      throw sdbus::Error(kErrorOutputLocked, routerLockedText(output->index()));
    }
    // A switch that did not reach the router is never answered as made.
    if (const auto result = output->setInput(input); !result) {
      throw sdbus::Error(result.error == kRouterNotConnectedError ? kErrorNotConnected : kErrorSwitchFailed,
                         result.error);
    }
  }

  sdbus::IConnection& connection_;
  const RouterQueries& router_;
  const SnapshotSource snapshot_;
  std::unique_ptr<sdbus::IObject> root_;
  std::vector<Output> outputs_;
  std::int32_t inputs_ = 0;
  bool connected_ = false;
};

// ---------------------------------------------------------------------------------------------

ScriptingBridge::ScriptingBridge(ScriptingBus bus, const RouterQueries& router, SnapshotSource snapshot,
                                 std::string address)
    : bus_(bus), router_(router), snapshot_(std::move(snapshot)), address_(std::move(address)) {
  if (bus_ == ScriptingBus::none && address_.empty()) {
    state_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

ScriptingBridge::~ScriptingBridge() {
  stop_.ring();
  if (thread_.joinable()) thread_.join();
}

bool ScriptingBridge::waitUntilServing(std::chrono::milliseconds patience) const {
  std::unique_lock lock(stateMutex_);
  stateChanged_.wait_for(lock, patience, [this] { return state_ != 0; });
  return state_ == 1;
}

void ScriptingBridge::run() {
  const std::string busName = address_.empty() ? std::string(scriptingBusName(bus_)) + " bus" : "bus " + address_;
  const auto setState = [this](int state) {
    {
      std::lock_guard lock(stateMutex_);
      state_ = state;
    }
    stateChanged_.notify_all();
  };

  std::unique_ptr<sdbus::IConnection> connection;
  try {
    if (!address_.empty()) {
      connection = sdbus::createSessionBusConnectionWithAddress(address_);
    } else if (bus_ == ScriptingBus::system) {
      connection = sdbus::createSystemBusConnection();
    } else {
      connection = sdbus::createSessionBusConnection();
    }
  } catch (const sdbus::Error& error) {
    ConsoleLog::log("Scripting over D-Bus is off: cannot connect to the %@ (%@)", busName, error.getMessage());
    setState(-1);
    return;
  }
  try {
    // The objects are in place before the name is taken, so no script ever finds it empty.
    Service service(*connection, router_, snapshot_);
    service.sync();
    try {
      connection->requestName(kServiceName);
    } catch (const sdbus::Error& error) {
      ConsoleLog::log("Scripting over D-Bus is off: cannot own the name %@ on the %@ (%@)", kServiceName, busName,
                      error.getMessage());
      setState(-1);
      return;
    }
    ConsoleLog::log("Scripting over D-Bus: %@ on the %@", kServiceName, busName);
    setState(1);
    for (;;) {
      // A client that floods calls gets them answered in turns, between which the router's
      // changes are still announced.
      bool busy = false;
      for (int i = 0; i < kCallsPerTurn && (busy = connection->processPendingRequest()); ++i) {
      }
      const auto poll = connection->getEventLoopPollData();
      pollfd fds[] = {{poll.fd, poll.events, 0}, {doorbell_->fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, busy ? 0 : poll.getPollTimeout()) < 0 && errno != EINTR) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "poll failed");
      }
      if (stop_.takeRinging()) break;
      if (doorbell_->takeRinging()) service.sync();
    }
  } catch (const sdbus::Error& error) {
    ConsoleLog::log("Scripting over D-Bus stopped: lost the %@ (%@)", busName, error.getMessage());
  }
  setState(-1);
}

}  // namespace zirido
