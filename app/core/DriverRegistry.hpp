#pragma once
// The drivers of the network connection methods, registered by the driver code so that the
// router controller creates them without naming their classes. A method without a registered
// driver opens nothing.

#include <array>
#include <functional>
#include <memory>

#include "app/core/ConnectionMethod.hpp"
#include "app/core/MatrixZiridoer.hpp"

namespace zirido {

class ServerDirectory;
class RunLoop;
class SettingsStore;

// What a network driver may use: the main loop for its socket events and timers, and the
// discovered router-sharing servers.
struct DriverContext {
  RunLoop& loop;
  NotificationCenter& center;
  SettingsStore& settings;
  ServerDirectory* servers = nullptr;
};

using DriverFactory = std::function<std::shared_ptr<MatrixZiridoer>(const DriverContext&)>;

class DriverRegistry {
 public:
  void add(ConnectionMethod method, DriverFactory factory);
  // Nothing when no driver is registered for the method.
  std::shared_ptr<MatrixZiridoer> create(ConnectionMethod method, const DriverContext& context) const;
  bool has(ConnectionMethod method) const;

 private:
  std::array<DriverFactory, kConnectionMethods.size()> factories_{};
};

}  // namespace zirido
