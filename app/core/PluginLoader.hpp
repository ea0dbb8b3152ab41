#pragma once
// Loads serial-router plug-ins from the "Plugins" folder and wraps their driver so that the
// application drives it like any other MatrixZiridoer.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/MatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"

namespace zirido {

// A loaded shared library; unloaded when the last reference (the loader's, or a driver's)
// goes, so a driver never outlives its code.
class PluginModule {
 public:
  PluginModule(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;
  void* symbol(const char* name) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void* handle_;
  std::filesystem::path path_;
};

// What the host services reach: the notification centre, and the drivers that may ask for
// deferred calls (run on a thread of their own, started when first needed).
class PluginHost;

class PluginLoader {
 public:
  explicit PluginLoader(NotificationCenter& center = NotificationCenter::defaultCenter());
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // The "Plugins" folder beside the running program.
  static std::filesystem::path defaultFolder();

  // Drops the loader's hold on every plug-in loaded before, picks the last entry of `folder`
  // (sorted by name) whose name without extension is `name`, loads it and creates its driver.
  // Nothing, with one console line saying why, when that fails.
  std::shared_ptr<MatrixZiridoer> load(const std::filesystem::path& folder, const std::string& name);

  // The router type names offered to the user: every entry's name without extension, sorted.
  static std::vector<std::string> availableNames(const std::filesystem::path& folder);

  // Host services that carry this loader's notification centre, the console log and deferred
  // calls. Valid while the loader or a driver it made lives.
  const ZiridoHostServices& hostServices() const { return host_; }

 private:
  NotificationCenter& center_;
  std::shared_ptr<PluginHost> pluginHost_;
  ZiridoHostServices host_;
  std::vector<std::shared_ptr<PluginModule>> loaded_;
};

}  // namespace zirido
