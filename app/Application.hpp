#pragma once
// Everything that both programs run, whatever their window: the router core, the network
// drivers, DNS-SD, (once set up) the web server and the scripting interface on D-Bus. The
// desktop program brings Qt views, the headless one console views.

#include <filesystem>
#include <memory>

#include "app/core/CoreApplication.hpp"
#include "app/drivers/kumo/KumoGlobalController.hpp"
#include "app/drivers/videohub/VideohubDirectory.hpp"
#include "app/platform/ServiceDiscovery.hpp"
#include "app/scripting/ScriptingBridge.hpp"
#include "app/server/swp08/Swp08Server.hpp"
#include "app/server/videohub/VideohubServer.hpp"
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

  // Starts the KUMO discovery and the core, then the update check (the end of launching).
  void start();
  void terminate() { core_->terminate(); }
  CoreApplication& core() { return *core_; }
  ServiceDiscovery& discovery() { return *discovery_; }
  QuorvelApplication& services() { return *services_; }
  // The Videohub protocol server while "Videohub Server Port" turns it on; main loop only.
  VideohubServer* videohubServer() { return videohub_.get(); }

 private:
  // Tells the Videohub server after each reload of the router's state, then draws as before.
  class HubNotifyingView final : public MainWindowView {
   public:
    HubNotifyingView(MainWindowView& inner, Application& app) : inner_(inner), app_(app) {}
    void setStatus(const std::string& text, const std::string& imageName) override { inner_.setStatus(text, imageName); }
    void setColumns(const std::vector<TableColumn>& columns) override { inner_.setColumns(columns); }
    void setPopUpEntries(const std::vector<std::string>& titles) override { inner_.setPopUpEntries(titles); }
    void reloadTable() override;

   private:
    MainWindowView& inner_;
    Application& app_;
  };

  // Starts, moves or stops the Videohub server as its settings say; main loop.
  void applyVideohubServerSettings();
  // The same for the SW-P-08 server.
  void applySwp08ServerSettings();
  // The router for the protocol servers; without labels (empty lists) it costs a fraction.
  HubState hubState(bool withLabels = true);

  std::unique_ptr<ServiceDiscovery> discovery_;  // outlives the core's browsers
  HubNotifyingView hubView_;
  ReloadForwardingView view_;                    // outlives the core, which draws through it
  std::unique_ptr<CoreApplication> core_;
  std::shared_ptr<KumoGlobalController> kumo_;   // browses with discovery_, tells the core's delegate
  std::shared_ptr<VideohubDirectory> videohubs_;  // browses with discovery_, for method 2 and the settings window
  std::unique_ptr<ScriptingBridge> scripting_;   // reads the core: goes first
  std::unique_ptr<QuorvelApplication> services_;  // log folder, day files, update check
  // Where the web servers make the answers that wait on the router (switches). It outlives
  // each server, so that a change of port never waits for a slow router, and is closed before
  // the core goes.
  std::shared_ptr<HandlerQueue> webHandlers_;
  std::unique_ptr<VideohubServer> videohub_;     // reads and switches the core: goes first
  std::string videohubAddress_;
  long videohubPort_ = 0;
  ObserverToken videohubSettingsToken_;
  std::unique_ptr<Swp08Server> swp08_;  // reads and switches the core: goes first
  std::string swp08Address_;
  long swp08Port_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zirido
