#pragma once
// A serial-router plug-in module opened from bin/Plugins the way the application opens it,
// with host services that post on the default notification centre and log to ConsoleLog.

#include <dlfcn.h>

#include <memory>
#include <string>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"

namespace zirido::plugintest {

inline std::string pluginPath(const std::string& pluginName) {
  return std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + pluginName + ".so";
}

// Without deferred calls: a driver that would refresh later refreshes at once.
inline const ZiridoHostServices& consoleHost() {
  static const ZiridoHostServices host{
      sizeof(ZiridoHostServices), nullptr,
      [](void*, const char* name, const void* object) { NotificationCenter::defaultCenter().post(name, object); },
      [](void*, const char* message) { ConsoleLog::write(message); }};
  return host;
}

class PluginModuleHandle {
 public:
  explicit PluginModuleHandle(const std::string& pluginName)
      : handle_(::dlopen(pluginPath(pluginName).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~PluginModuleHandle() {
    if (handle_) ::dlclose(handle_);
  }
  PluginModuleHandle(const PluginModuleHandle&) = delete;
  PluginModuleHandle& operator=(const PluginModuleHandle&) = delete;
  void* handle() const { return handle_; }
  void* symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
  std::unique_ptr<CMatrixZiridoer> create() const {
    auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(symbol(ZIRIDO_PLUGIN_FACTORY_SYMBOL));
    return std::unique_ptr<CMatrixZiridoer>(factory ? factory(&consoleHost()) : nullptr);
  }

 private:
  void* handle_;
};

}  // namespace zirido::plugintest
