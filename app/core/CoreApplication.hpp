#pragma once
// The router core assembled: settings, application delegate, router controller and the
// driver registry, run on one main loop. Both programs build on it; the desktop one brings
// the Qt views, the headless one the console views.

#include <filesystem>
#include <memory>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/core/MainWindowController.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SettingsStore.hpp"

namespace zirido {

class CoreApplication {
 public:
  CoreApplication(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view,
                  AlertPresenter& alerts, NotificationCenter& center = NotificationCenter::defaultCenter());
  ~CoreApplication();

  // Runs the start-up on the main loop: banner, the controller's set-up, the delayed opening.
  void start();
  // Runs the termination on the main loop and waits for it: closes the router, stop banner.
  void terminate();

  RunLoop& loop() { return loop_; }
  SettingsStore& settings() { return settings_; }
  ApplicationDelegate& delegate() { return delegate_; }
  DriverRegistry& registry() { return registry_; }
  MainWindowController& controller() { return controller_; }

 private:
  RunLoop& loop_;
  SettingsStore settings_;
  ApplicationDelegate delegate_;
  DriverRegistry registry_;
  MainWindowController controller_;
  bool terminated_ = false;
};

// Views for a program without a display: status changes and alerts become console lines.
class ConsoleMainWindowView : public MainWindowView {
 public:
  void setStatus(const std::string& text, const std::string& imageName) override;
  void setColumns(const std::vector<TableColumn>&) override {}
  void setPopUpEntries(const std::vector<std::string>&) override {}
  void reloadTable() override {}

 private:
  std::string lastStatus_;
};

class ConsoleAlertPresenter : public AlertPresenter {
 public:
  // Writes the alert and answers its last button, the one that changes nothing.
  int runModal(const Alert& alert) override;
  bool canAsk() const override { return false; }
};

}  // namespace zirido
