#include "app/core/DriverRegistry.hpp"

namespace zirido {

void DriverRegistry::add(ConnectionMethod method, DriverFactory factory) {
  factories_[static_cast<std::size_t>(toValue(method))] = std::move(factory);
}

bool DriverRegistry::has(ConnectionMethod method) const {
  return factories_[static_cast<std::size_t>(toValue(method))] != nullptr;
}

std::shared_ptr<MatrixZiridoer> DriverRegistry::create(ConnectionMethod method, const DriverContext& context) const {
  if (!has(method)) return nullptr;
  return factories_[static_cast<std::size_t>(toValue(method))](context);
}

}  // namespace zirido
