#pragma once
// Registers the driver of every network connection method that this build has.

namespace zirido {

class DriverRegistry;

void registerNetworkDrivers(DriverRegistry& registry);

}  // namespace zirido
