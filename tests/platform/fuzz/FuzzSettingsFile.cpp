// libFuzzer target: the settings file as the program loads it at start, then read the way the
// program reads it: every documented key through each typed accessor, the output locks and
// the presets. A file that is not a JSON object is moved aside; either way nothing but the
// file's own folder is written.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/CoreSettings.hpp"
#include "app/core/Presets.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/SettingsStore.hpp"

namespace {

std::filesystem::path folderOfThisProcess() {
  return std::filesystem::temp_directory_path() / ("zirido-fuzz-settings-" + std::to_string(::getpid()));
}

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    zirido::ConsoleLog::setEchoToStderr(false);
    auto made = folderOfThisProcess();
    std::filesystem::create_directories(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folderOfThisProcess(), ignored);
    });
    return made;
  }();
  return path;
}

constexpr const char* kKeys[] = {zirido::keys::kConnectionMethod,
                                 zirido::keys::kSerialPortName,
                                 zirido::keys::kMatrixTypeName,
                                 zirido::keys::kSerialAddress,
                                 zirido::keys::kTcpServerName,
                                 zirido::keys::kVideohubName,
                                 zirido::keys::kKumoName,
                                 zirido::keys::kVideohubStaticIPAddress,
                                 zirido::keys::kNetServiceName,
                                 zirido::keys::kHTTPPortNumber,
                                 zirido::keys::kHTTPBindAddress,
                                 zirido::keys::kHTTPAllowedOrigins,
                                 zirido::keys::kHTTPAPIToken,
                                 zirido::keys::kInputLabels,
                                 zirido::keys::kOutputLabels,
                                 zirido::keys::kOutputAccesses,
                                 zirido::keys::kReconnectAutomatically,
                                 zirido::keys::kVideohubServerPort,
                                 zirido::keys::kVideohubServerAddress,
                                 zirido::keys::kVideohubServerAllowsChanges,
                                 zirido::keys::kTakeMode,
                                 "Presets"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = folder() / "settings.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    zirido::NotificationCenter center;
    zirido::SettingsStore settings(file, center);
    for (const char* key : kKeys) {
      (void)settings.value(key);
      (void)settings.string(key);
      (void)settings.integer(key);
      (void)settings.boolean(key);
      (void)settings.stringList(key);
      (void)settings.boolList(key, true);
    }
    (void)zirido::lockedOutputs(settings);
    const zirido::PresetStore presets(settings);
    const auto names = presets.names();
    for (const auto& name : names) {
      if (!zirido::isValidPresetName(name)) std::abort();
      const auto preset = presets.preset(name);
      if (!preset) std::abort();
      if (preset->size() > zirido::kMaxPresetRoutes) std::abort();
    }
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
    std::filesystem::remove(entry.path(), ignored);
  return 0;
}
