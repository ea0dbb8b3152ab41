#pragma once
// The drivers of the network connection methods (1 to 4), registered by the driver code so
// that the router controller creates them without naming their classes. A method without a
// registered driver opens nothing.

#include <array>
#include <functional>
#include <memory>

#include "app/core/MatrixZiridoer.hpp"

namespace zirido {

class RunLoop;
class SettingsStore;

// What a network driver may use: the main loop for its socket events and timers.
struct DriverContext {
  RunLoop& loop;
  NotificationCenter& center;
  SettingsStore& settings;
};

using DriverFactory = std::function<std::shared_ptr<MatrixZiridoer>(const DriverContext&)>;

class DriverRegistry {
 public:
  void add(int connectionMethod, DriverFactory factory);
  // Nothing when no driver is registered for the method.
  std::shared_ptr<MatrixZiridoer> create(int connectionMethod, const DriverContext& context) const;
  bool has(int connectionMethod) const;

 private:
  std::array<DriverFactory, 5> factories_{};
};

}  // namespace zirido
