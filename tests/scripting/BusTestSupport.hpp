#pragma once
// Real D-Bus peers for the scripting tests: a private bus daemon of their own (session
// configuration), a client that calls the service and reports D-Bus errors by name, and a
// recorder of the service's PropertiesChanged signals. Waits have deadlines that only stop a
// hung test; nothing asserts on time.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"

namespace zirido::test {

// The limit of a wait on the bus, before the test patience (ChildProcess scales its own).
inline constexpr std::chrono::seconds kBusPatienceBase{10};
inline const std::chrono::milliseconds kBusPatience = patience(kBusPatienceBase);

// `dbus-daemon --session --print-address` in a temporary folder, ended with the object.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }
  void kill() {
    daemon_.signal(SIGKILL);
    daemon_.wait();
  }

 private:
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
};

// What a call answered: "" for success, otherwise the D-Bus error name.
struct CallError {
  std::string name;
  std::string message;
  bool ok() const { return name.empty(); }
};

// A client on its own connection, calling from the test's thread.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  sdbus::IConnection& connection() { return *connection_; }

  sdbus::Variant get(const std::string& path, const std::string& interface, const std::string& property);
  std::int32_t getInt(const std::string& path, const std::string& interface, const std::string& property) {
    return get(path, interface, property).get<std::int32_t>();
  }
  CallError trySet(const std::string& path, const std::string& interface, const std::string& property,
                   const sdbus::Variant& value);
  CallError tryGet(const std::string& path, const std::string& interface, const std::string& property);
  void ping(const std::string& path);
  bool hasOwner(const std::string& name);

 private:
  sdbus::IProxy& proxy(const std::string& path);
  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<std::pair<std::string, std::unique_ptr<sdbus::IProxy>>> proxies_;
};

// Every PropertiesChanged that the service sends, one entry per changed property, with its
// value as text ("5", "true", "Output 3", an object path list as its length).
struct PropertyChange {
  std::string path;
  std::string interface;
  std::string property;
  std::string value;
  bool operator==(const PropertyChange&) const = default;
};

class SignalRecorder {
 public:
  explicit SignalRecorder(const std::string& address);
  ~SignalRecorder();
  std::vector<PropertyChange> changes() const;
  void clear();
  // Waits until `change` has been seen.
  bool waitFor(const PropertyChange& change);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PropertyChange> changes_;
};

std::string variantText(const sdbus::Variant& value);

// Waits until pred() holds, testing it every few milliseconds.
bool eventuallyTrue(const std::function<bool()>& pred);

}  // namespace zirido::test
