#include "app/core/CoreSettings.hpp"

#include <unistd.h>

#include <climits>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/RouterListsVersion.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/platform/SettingsStore.hpp"

namespace zirido {

std::string defaultInputLabel(int index) { return format("Input %i", index + 1); }
std::string defaultOutputLabel(int index) { return format("Output %i", index + 1); }

std::string defaultNetServiceName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string host(name);
  constexpr std::string_view kLocal = ".local";
  if (host.size() >= kLocal.size() && host.ends_with(kLocal)) host.resize(host.size() - kLocal.size());
  return host;
}

std::vector<bool> lockedOutputs(const SettingsStore& settings) {
  auto locked = settings.boolList(keys::kOutputAccesses, kUnlocked).value_or(std::vector<bool>{});
  locked.flip();
  return locked;
}

bool setOutputLocked(SettingsStore& settings, std::int32_t output, bool locked) {
  if (output < 0) return false;
  auto accesses = settings.boolList(keys::kOutputAccesses, kUnlocked).value_or(std::vector<bool>{});
  if (static_cast<std::size_t>(output) >= accesses.size()) {
    ConsoleLog::log("Output %i has no entry in the access list and stays unlocked", output + 1);
    return false;
  }
  accesses[static_cast<std::size_t>(output)] = !locked;
  settings.set(keys::kOutputAccesses, accesses);
  noteRouterListsChanged();  // the REST lists show each output's lock
  return true;
}

void registerCoreDefaults(SettingsStore& settings) {
  nlohmann::json inputs = nlohmann::json::array();
  nlohmann::json outputs = nlohmann::json::array();
  nlohmann::json accesses = nlohmann::json::array();
  for (int i = 0; i < kMaxPorts; ++i) {
    inputs.push_back(defaultInputLabel(i));
    outputs.push_back(defaultOutputLabel(i));
    accesses.push_back(true);
  }
  settings.registerDefaults({
      {keys::kConnectionMethod, 0},
      {keys::kSerialPortName, "KeySerial1"},
      {keys::kTcpServerName, ""},
      {keys::kVideohubName, ""},
      {keys::kKumoName, ""},
      {keys::kNetServiceName, defaultNetServiceName()},
      {keys::kHTTPPortNumber, 2028},
      {keys::kHTTPBindAddress, ""},
      {keys::kHTTPAllowedOrigins, nlohmann::json::array()},
      {keys::kHTTPAPIToken, ""},
      {keys::kInputLabels, std::move(inputs)},
      {keys::kOutputLabels, std::move(outputs)},
      {keys::kOutputAccesses, std::move(accesses)},
      {keys::kReconnectAutomatically, true},
      {keys::kVideohubServerPort, 0},
      {keys::kVideohubServerAddress, "127.0.0.1"},
      {keys::kTakeMode, false},
  });
}

}  // namespace zirido
