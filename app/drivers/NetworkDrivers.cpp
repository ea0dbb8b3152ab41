#include "app/drivers/NetworkDrivers.hpp"

#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"

namespace zirido {

void registerNetworkDrivers(DriverRegistry& registry) { registerVideohubDriver(registry); }

}  // namespace zirido
