#include "app/core/PluginLoader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/SerialMatrixZiridoer.hpp"

namespace zirido {

namespace fs = std::filesystem;

namespace {

// Runs one call into a plug-in; an exception it throws ends here with a console line and the
// fallback, so that a faulty plug-in never unwinds through the router core.
template <typename Fallback, typename Fn>
Fallback guarded(const char* operation, Fallback fallback, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    ConsoleLog::log("Plug-in driver threw an exception in %@ (%@)", operation, e.what());
  } catch (...) {
    ConsoleLog::log("Plug-in driver threw an exception in %@", operation);
  }
  return fallback;
}

template <typename Fn>
void guardedVoid(const char* operation, Fn&& fn) {
  guarded(operation, 0, [&] {
    fn();
    return 0;
  });
}

std::int32_t clampedCount(std::int32_t count) { return std::clamp(count, 0, kMaxPorts); }

}  // namespace

// One plug-in driver as the host sees it: the lock that serialises every call into it, and
// the deferred calls it asked for that have not run yet.
struct DriverSlot {
  struct Deferred {
    Timer timer;
    ZiridoDeferredFunction call = nullptr;
    ZiridoDeferredFunction release = nullptr;
    void* argument = nullptr;
  };
  std::recursive_mutex mutex;
  const CMatrixZiridoer* driver = nullptr;  // nullptr once the driver is destroyed
  std::map<std::uint64_t, Deferred> deferred;
  std::uint64_t nextId = 0;
};

class PluginHost {
 public:
  explicit PluginHost(NotificationCenter& center) : center_(center) {}
  ~PluginHost() {
    std::unique_ptr<RunLoop> loop;
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      loop = std::move(loop_);
      thread = std::move(thread_);
    }
    if (!loop) return;
    loop->stop();
    if (loop->isCurrent()) {
      // Only the last driver's deferred call could end here; the thread cannot join itself.
      thread.detach();
      (void)loop.release();  // still running its last handler
    } else {
      thread.join();
    }
  }
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  NotificationCenter& center() { return center_; }

  void add(const CMatrixZiridoer* driver, const std::shared_ptr<DriverSlot>& slot) {
    std::lock_guard lock(mutex_);
    drivers_[driver] = slot;
  }
  void remove(const CMatrixZiridoer* driver) {
    std::lock_guard lock(mutex_);
    drivers_.erase(driver);
  }

  void defer(const CMatrixZiridoer* driver, std::uint32_t delayMs, ZiridoDeferredFunction call,
             ZiridoDeferredFunction release, void* argument) {
    std::shared_ptr<DriverSlot> slot;
    {
      std::lock_guard lock(mutex_);
      if (auto it = drivers_.find(driver); it != drivers_.end()) slot = it->second.lock();
    }
    if (slot && call) {
      std::lock_guard lock(slot->mutex);
      if (slot->driver) {
        const std::uint64_t id = slot->nextId++;
        std::weak_ptr<DriverSlot> weak = slot;
        Timer timer = loop().postAfter(std::chrono::milliseconds(delayMs), [weak, id] { runDeferred(weak, id); });
        slot->deferred.emplace(id, DriverSlot::Deferred{std::move(timer), call, release, argument});
        return;
      }
    }
    // An unknown or departed driver: the call is dropped.
    if (release) guardedVoid("a deferred call", [&] { release(argument); });
  }

 private:
  static void runDeferred(const std::weak_ptr<DriverSlot>& weak, std::uint64_t id) {
    const auto slot = weak.lock();
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    const auto it = slot->deferred.find(id);
    if (it == slot->deferred.end()) return;  // dropped with its driver
    const DriverSlot::Deferred deferred = std::move(it->second);
    slot->deferred.erase(it);
    guardedVoid("a deferred call", [&] { deferred.call(deferred.argument); });
    if (deferred.release) guardedVoid("a deferred call", [&] { deferred.release(deferred.argument); });
  }

  // The thread of deferred calls, started at the first one: a REST handler that switches has
  // no loop of its own, and the main loop should not wait for a router.
  RunLoop& loop() {
    std::lock_guard lock(mutex_);
    if (!loop_) {
      loop_ = std::make_unique<RunLoop>();
      thread_ = std::thread([loop = loop_.get()] { loop->run(); });
      // Once this has run, run() is under way and a later stop() cannot be lost.
      loop_->runSync([] {});
    }
    return *loop_;
  }

  NotificationCenter& center_;
  std::mutex mutex_;
  std::unordered_map<const CMatrixZiridoer*, std::weak_ptr<DriverSlot>> drivers_;
  std::unique_ptr<RunLoop> loop_;
  std::thread thread_;
};

namespace {

// The key a driver is known by to the host services: the pointer its factory returned.
const CMatrixZiridoer* hostKey(const CMatrixZiridoer* driver) { return driver; }
const CMatrixZiridoer* hostKey(const SerialMatrixZiridoer* driver) {
  return reinterpret_cast<const CMatrixZiridoer*>(driver);
}

// The application's view of a plug-in's driver, of either base class (`Driver` is
// CMatrixZiridoer or SerialMatrixZiridoer). Operations that talk to the router are serialised
// by one lock per driver, shared with the driver's deferred calls; readers go straight to the
// plug-in's atomics.
template <typename Driver>
class PluginMatrixZiridoer final : public MatrixZiridoer {
 public:
  PluginMatrixZiridoer(std::shared_ptr<PluginModule> module, std::shared_ptr<PluginHost> host,
                       std::unique_ptr<Driver> driver, NotificationCenter& center)
      : MatrixZiridoer(center),
        module_(std::move(module)),
        host_(std::move(host)),
        slot_(std::make_shared<DriverSlot>()),
        driver_(std::move(driver)) {
    slot_->driver = hostKey(driver_.get());
    host_->add(hostKey(driver_.get()), slot_);
  }

  ~PluginMatrixZiridoer() override {
    host_->remove(hostKey(driver_.get()));
    std::map<std::uint64_t, DriverSlot::Deferred> dropped;
    {
      std::lock_guard lock(slot_->mutex);
      dropped.swap(slot_->deferred);
      for (auto& [id, deferred] : dropped) deferred.timer.cancel();
      slot_->driver = nullptr;
      driver_.reset();  // the plug-in's code runs its destructor while the module is loaded
    }
    for (auto& entry : dropped) {
      auto& deferred = entry.second;
      if (deferred.release) guardedVoid("a deferred call", [&] { deferred.release(deferred.argument); });
    }
  }

  bool isOpen() const override {
    return guarded("isOpen", false, [&] { return driver_->isOpen(); });
  }
  bool isConnected() const override {
    return guarded("isConnected", false, [&] { return driver_->isConnected(); });
  }
  // Counts outside 0..1024 would size the table and the label lists: kept within the bound.
  std::int32_t numberOfInputs() const override {
    return guarded("numberOfInputs", 0, [&] { return clampedCount(driver_->numberOfInputs()); });
  }
  std::int32_t numberOfOutputs() const override {
    return guarded("numberOfOutputs", 0, [&] { return clampedCount(driver_->numberOfOutputs()); });
  }
  std::int32_t outputState(std::int32_t output) const override {
    if (output < 0 || output >= kMaxPorts) return -1;
    return guarded("outputState:", -1, [&] { return driver_->outputState(output); });
  }
  std::int32_t address() const override {
    return guarded("address", 0, [&] { return driver_->address(); });
  }

  bool openPort(const std::string& name) override {
    std::lock_guard lock(slot_->mutex);
    return guarded("openPort:", false, [&] { return driver_->openPort(name); });
  }
  void closePort() override {
    std::lock_guard lock(slot_->mutex);
    guardedVoid("closePort", [&] { driver_->closePort(); });
  }
  void setAddress(std::int32_t address) override {
    std::lock_guard lock(slot_->mutex);
    guardedVoid("setAddress:", [&] { driver_->setAddress(address); });
  }
  void refresh() override {
    std::lock_guard lock(slot_->mutex);
    guardedVoid("refresh", [&] { driver_->refresh(); });
  }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    std::lock_guard lock(slot_->mutex);
    return guarded("ziridoOutput:toInput:", false, [&] { return driver_->ziridoOutput(output, input); });
  }

 private:
  std::shared_ptr<PluginModule> module_;  // declared first: released after the driver
  std::shared_ptr<PluginHost> host_;
  std::shared_ptr<DriverSlot> slot_;
  std::unique_ptr<Driver> driver_;
};

void hostPost(void* context, const char* name, const void* object) {
  if (context && name) static_cast<PluginHost*>(context)->center().post(name, object);
}

void hostLog(void*, const char* message) {
  if (message) ConsoleLog::write(message);
}

void hostDeferCall(void* context, const CMatrixZiridoer* driver, std::uint32_t delayMs, ZiridoDeferredFunction call,
                   ZiridoDeferredFunction release, void* argument) {
  if (context) {
    static_cast<PluginHost*>(context)->defer(driver, delayMs, call, release, argument);
  } else if (release) {
    release(argument);
  }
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
    : center_(center),
      pluginHost_(std::make_shared<PluginHost>(center)),
      host_{sizeof(ZiridoHostServices), pluginHost_.get(), &hostPost, &hostLog, &hostDeferCall} {}

PluginLoader::~PluginLoader() = default;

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
  auto driverBase =
      reinterpret_cast<ZiridoPluginDriverBaseFunction>(module->symbol(ZIRIDO_PLUGIN_DRIVER_BASE_SYMBOL));
  const int base = driverBase ? driverBase() : ZIRIDO_DRIVER_BASE_C_MATRIX_ZIRIDOER;
  if (base != ZIRIDO_DRIVER_BASE_C_MATRIX_ZIRIDOER && base != ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER) {
    return fail(format("its driver has base class %i, which this program does not know", base));
  }
  CMatrixZiridoer* made = guarded("its factory", static_cast<CMatrixZiridoer*>(nullptr), [&] { return factory(&host_); });
  if (!made) return fail("its driver factory made no driver");
  loaded_.push_back(module);
  if (base == ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER) {
    // The factory handed its SerialMatrixZiridoer over as the factory's pointer type.
    std::unique_ptr<SerialMatrixZiridoer> driver(reinterpret_cast<SerialMatrixZiridoer*>(made));
    return std::make_shared<PluginMatrixZiridoer<SerialMatrixZiridoer>>(std::move(module), pluginHost_,
                                                                        std::move(driver), center_);
  }
  std::unique_ptr<CMatrixZiridoer> driver(made);
  return std::make_shared<PluginMatrixZiridoer<CMatrixZiridoer>>(std::move(module), pluginHost_, std::move(driver),
                                                                 center_);
}

}  // namespace zirido
