#include "tests/plugins/PluginTestSupport.hpp"

#include <dlfcn.h>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido::plugintest {
namespace {

void hostPost(void*, const char* name, const void* object) { NotificationCenter::defaultCenter().post(name, object); }
void hostLog(void*, const char* message) { ConsoleLog::write(message); }
const ZiridoHostServices kHost{sizeof(ZiridoHostServices), nullptr, &hostPost, &hostLog};

}  // namespace

PluginModule::PluginModule(const std::string& typeName)
    : handle_(::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + typeName + ".so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
}

PluginModule::~PluginModule() {
  if (handle_) ::dlclose(handle_);
}

void* PluginModule::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

std::unique_ptr<CMatrixZiridoer> PluginModule::create() const {
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(symbol(ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  return std::unique_ptr<CMatrixZiridoer>(factory ? factory(&kHost) : nullptr);
}

PluginDaemon::PluginDaemon(const std::string& typeName, const std::filesystem::path& link, int serialAddress)
    : httpPort_(test::freeLoopbackPort()) {
  nlohmann::json values{{"Connection Method", 0},
                        {"Matrix Type Name", typeName},
                        {"Serial Port Name", link.filename().string()},
                        {"HTTPPortNumber", httpPort_},
                        // These tests read the router's wire line by line: no idle refresh between.
                        {"Refresh Interval", 0}};
  if (serialAddress != 0) values["Serial Address"] = serialAddress;
  process_ = std::make_unique<test::HeadlessDaemon>(dir_.path() / "settings.json", values, dir_.path(),
                                                    test::serialPortEnvironment(link, emptyTree_.path()));
}

}  // namespace zirido::plugintest
