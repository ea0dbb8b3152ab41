#pragma once
// Everything that both programs run, whatever their window: the router core, the network
// drivers, DNS-SD, (once set up) the web server and the scripting interface on D-Bus. The
// desktop program brings Qt views, the headless one console views.

#include <filesystem>
#include <memory>

#include "app/core/CoreApplication.hpp"
#include "app/platform/ServiceDiscovery.hpp"
#include "app/scripting/ScriptingBridge.hpp"
#include "app/services/QuorvelApplication.hpp"

namespace zirido {

class HandlerQueue;

class Application {
 public:
  // `notifier` announces a newer version; without one it is a console line.
  Application(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view, AlertPresenter& alerts,
              ScriptingBus scriptingBus = ScriptingBus::session, UserNotifier* notifier = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts the core, then the update check (the end of launching).
  void start();
  void terminate() { core_->terminate(); }
  CoreApplication& core() { return *core_; }
  ServiceDiscovery& discovery() { return *discovery_; }
  QuorvelApplication& services() { return *services_; }

 private:
  std::unique_ptr<ServiceDiscovery> discovery_;  // outlives the core's browsers
  ReloadForwardingView view_;                    // outlives the core, which draws through it
  std::unique_ptr<CoreApplication> core_;
  std::unique_ptr<ScriptingBridge> scripting_;   // reads the core: goes first
  std::unique_ptr<QuorvelApplication> services_;  // log folder, day files, update check
  // Where the web servers make the answers that wait on the router (switches). It outlives
  // each server, so that a change of port never waits for a slow router, and is closed before
  // the core goes.
  std::shared_ptr<HandlerQueue> webHandlers_;
};

}  // namespace zirido
