#include "app/core/PluginLoader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "app/platform/ConsoleLog.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

// The application's view of a plug-in's driver. Operations that talk to the router are
// serialised by one lock per driver; readers go straight to the plug-in's atomics.
class PluginMatrixZiridoer final : public MatrixZiridoer {
 public:
  PluginMatrixZiridoer(std::shared_ptr<PluginModule> module, std::unique_ptr<CMatrixZiridoer> driver,
                       NotificationCenter& center)
      : MatrixZiridoer(center), module_(std::move(module)), driver_(std::move(driver)) {}

  ~PluginMatrixZiridoer() override {
    std::lock_guard lock(mutex_);
    driver_.reset();  // the plug-in's code runs its destructor while the module is loaded
  }

  bool isOpen() const override { return driver_->isOpen(); }
  bool isConnected() const override { return driver_->isConnected(); }
  std::int32_t numberOfInputs() const override { return driver_->numberOfInputs(); }
  std::int32_t numberOfOutputs() const override { return driver_->numberOfOutputs(); }
  std::int32_t outputState(std::int32_t output) const override {
    if (output < 0 || output >= kMaxPorts) return -1;
    return driver_->outputState(output);
  }
  std::int32_t address() const override { return driver_->address(); }

  bool openPort(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return driver_->openPort(name);
  }
  void closePort() override {
    std::lock_guard lock(mutex_);
    driver_->closePort();
  }
  void setAddress(std::int32_t address) override {
    std::lock_guard lock(mutex_);
    driver_->setAddress(address);
  }
  void refresh() override {
    std::lock_guard lock(mutex_);
    driver_->refresh();
  }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    std::lock_guard lock(mutex_);
    return driver_->ziridoOutput(output, input);
  }

 private:
  std::shared_ptr<PluginModule> module_;  // declared first: released after the driver
  std::recursive_mutex mutex_;
  std::unique_ptr<CMatrixZiridoer> driver_;
};

void hostPost(void* context, const char* name, const void* object) {
  if (context && name) static_cast<NotificationCenter*>(context)->post(name, object);
}

void hostLog(void*, const char* message) {
  if (message) ConsoleLog::write(message);
}

std::string nameWithoutExtension(const fs::path& entry) {
  const std::string file = entry.filename().string();
  const auto dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

PluginModule::~PluginModule() {
  if (handle_) ::dlclose(handle_);
}

void* PluginModule::symbol(const char* name) const { return ::dlsym(handle_, name); }

PluginLoader::PluginLoader(NotificationCenter& center)
    : center_(center), host_{sizeof(ZiridoHostServices), &center_, &hostPost, &hostLog} {}

fs::path PluginLoader::defaultFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "Plugins";
}

std::vector<std::string> PluginLoader::availableNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : sortedEntries(folder)) names.push_back(nameWithoutExtension(entry));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::shared_ptr<MatrixZiridoer> PluginLoader::load(const fs::path& folder, const std::string& name) {
  loaded_.clear();

  fs::path candidate;
  for (const auto& entry : sortedEntries(folder)) {
    if (nameWithoutExtension(entry) == name) candidate = entry;
  }
  if (candidate.empty()) {
    ConsoleLog::log("Cannot find plugin named '%@'", name);
    return nullptr;
  }

  const auto fail = [&](const std::string& reason) -> std::shared_ptr<MatrixZiridoer> {
    ConsoleLog::log("Cannot load plugin '%@': %@", candidate.string(), reason);
    return nullptr;
  };

  void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    return fail(error ? error : "not a loadable module");
  }
  auto module = std::make_shared<PluginModule>(handle, candidate);
  auto version = reinterpret_cast<ZiridoPluginApiVersionFunction>(module->symbol(ZIRIDO_PLUGIN_VERSION_SYMBOL));
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(module->symbol(ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  if (!version || !factory) return fail("it has no driver factory");
  if (const int v = version(); v != ZIRIDO_PLUGIN_API_VERSION) {
    return fail(format("it was built for plug-in interface %i, this program needs %i", v, ZIRIDO_PLUGIN_API_VERSION));
  }
  std::unique_ptr<CMatrixZiridoer> driver(factory(&host_));
  if (!driver) return fail("its driver factory made no driver");
  loaded_.push_back(module);
  return std::make_shared<PluginMatrixZiridoer>(std::move(module), std::move(driver), center_);
}

}  // namespace zirido
