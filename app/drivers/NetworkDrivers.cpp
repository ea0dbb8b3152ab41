#include "app/drivers/NetworkDrivers.hpp"

#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/drivers/swp08/Swp08MatrixZiridoer.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"

namespace zirido {

void registerNetworkDrivers(DriverRegistry& registry) {
  registerVideohubDriver(registry);
  registerKumoDriver(registry);
  registerSharedRouterDriver(registry);
  registerSwp08Driver(registry);
}

}  // namespace zirido
