#include "tests/scripting/BusTestSupport.hpp"

#include <csignal>
#include <map>
#include <stdexcept>
#include <thread>

#include "app/scripting/ScriptingBridge.hpp"

namespace zirido::test {

PrivateBus::PrivateBus()
    : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"}, dir_.path()) {
  if (!daemon_.waitForOut("\n", kBusPatience)) throw std::runtime_error("dbus-daemon did not start: " + daemon_.err());
  address_ = daemon_.out();
  address_.erase(address_.find('\n'));
}

BusClient::BusClient(const std::string& address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  connection_->setMethodCallTimeout(kBusPatience);
}

sdbus::IProxy& BusClient::proxy(const std::string& path) {
  for (auto& [p, proxy] : proxies_)
    if (p == path) return *proxy;
  proxies_.emplace_back(path, sdbus::createProxy(*connection_, scripting::kServiceName, path));
  return *proxies_.back().second;
}

sdbus::Variant BusClient::get(const std::string& path, const std::string& interface, const std::string& property) {
  return proxy(path).getProperty(property).onInterface(interface);
}

CallError BusClient::trySet(const std::string& path, const std::string& interface, const std::string& property,
                            const sdbus::Variant& value) {
  try {
    proxy(path).setProperty(property).onInterface(interface).toValue(value);
  } catch (const sdbus::Error& error) {
    return {error.getName(), error.getMessage()};
  }
  return {};
}

CallError BusClient::tryGet(const std::string& path, const std::string& interface, const std::string& property) {
  try {
    (void)get(path, interface, property);
  } catch (const sdbus::Error& error) {
    return {error.getName(), error.getMessage()};
  }
  return {};
}

void BusClient::ping(const std::string& path) { proxy(path).callMethod("Ping").onInterface("org.freedesktop.DBus.Peer"); }

bool BusClient::hasOwner(const std::string& name) {
  auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool has = false;
  bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
  return has;
}

std::string variantText(const sdbus::Variant& value) {
  const std::string type = value.peekValueType();
  if (type == "i") return std::to_string(value.get<std::int32_t>());
  if (type == "b") return value.get<bool>() ? "true" : "false";
  if (type == "s") return value.get<std::string>();
  if (type == "ao") return std::to_string(value.get<std::vector<sdbus::ObjectPath>>().size());
  return "(" + type + ")";
}

SignalRecorder::SignalRecorder(const std::string& address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  connection_->addMatch(
      std::string("type='signal',sender='") + scripting::kServiceName +
          "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
      [this](sdbus::Message& message) {
        std::string interface;
        std::map<std::string, sdbus::Variant> changed;
        std::vector<std::string> invalidated;
        message >> interface >> changed >> invalidated;
        std::lock_guard lock(mutex_);
        for (const auto& [name, value] : changed)
          changes_.push_back({message.getPath(), interface, name, variantText(value)});
        changed_.notify_all();
      },
      sdbus::floating_slot);
  connection_->enterEventLoopAsync();
}

SignalRecorder::~SignalRecorder() { connection_->leaveEventLoop(); }

std::vector<PropertyChange> SignalRecorder::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void SignalRecorder::clear() {
  std::lock_guard lock(mutex_);
  changes_.clear();
}

bool SignalRecorder::waitFor(const PropertyChange& change) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBusPatience, [&] {
    for (const auto& c : changes_)
      if (c == change) return true;
    return false;
  });
}

bool eventuallyTrue(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kBusPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zirido::test
