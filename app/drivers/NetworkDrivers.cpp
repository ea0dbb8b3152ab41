#include "app/drivers/NetworkDrivers.hpp"

#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"

namespace zirido {

void registerNetworkDrivers(DriverRegistry& registry) {
  registerVideohubDriver(registry);
  registerKumoDriver(registry);
}

}  // namespace zirido
