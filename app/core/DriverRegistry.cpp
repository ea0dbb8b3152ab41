#include "app/core/DriverRegistry.hpp"

namespace zirido {

void DriverRegistry::add(int connectionMethod, DriverFactory factory) {
  if (connectionMethod < 0 || connectionMethod >= static_cast<int>(factories_.size())) return;
  factories_[static_cast<std::size_t>(connectionMethod)] = std::move(factory);
}

bool DriverRegistry::has(int connectionMethod) const {
  return connectionMethod >= 0 && connectionMethod < static_cast<int>(factories_.size()) &&
         factories_[static_cast<std::size_t>(connectionMethod)] != nullptr;
}

std::shared_ptr<MatrixZiridoer> DriverRegistry::create(int connectionMethod, const DriverContext& context) const {
  if (!has(connectionMethod)) return nullptr;
  return factories_[static_cast<std::size_t>(connectionMethod)](context);
}

}  // namespace zirido
