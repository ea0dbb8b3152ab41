#pragma once
// The KUMO routers that the discovery has found, as the settings window lists them.

#include <string>
#include <vector>

namespace zirido {

struct KumoDeviceList {
  std::vector<std::string> serialNumbers;  // in the order of the discovery's device map
  std::string selectedDeviceSerialNumber;
};

}  // namespace zirido
