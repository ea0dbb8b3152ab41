#pragma once
// The desktop program put together: Qt owns the calling (main) thread, the router core runs
// on its main loop in a thread of its own, and the windows talk to it through the view
// interfaces. Create it on the Qt thread after the QApplication.

#include <functional>
#include <memory>
#include <thread>

#include "app/core/CoreApplication.hpp"
#include "app/core/PluginLoader.hpp"
#include "app/core/PreferenceWindowController.hpp"
#include "app/gui/ContactSupportWindow.hpp"
#include "app/gui/MainWindow.hpp"
#include "app/gui/PreferenceWindow.hpp"
#include "app/gui/QtAlertPresenter.hpp"

namespace zirido::gui {

// The core as the caller builds it (the full application, or a bare core in tests); `owner`
// keeps it alive.
struct CoreHandle {
  std::shared_ptr<void> owner;
  CoreApplication* core = nullptr;
};
// What the support window is made of: the application's answers, and the desk and storage
// configuration (either may be missing: the window then offers what is left).
struct ContactSupportSetup {
  ContactSupportApplication application;
  std::optional<SupportDeskConfiguration> desk;
  std::optional<StorageConfiguration> storage;
  ProfilerSources sources;
  SupportFolderOptions folderOptions;
};

// The main window's place, panels and column widths in the settings file.
inline constexpr const char* kMainWindowGeometryKey = "Main Window Geometry";
inline constexpr const char* kMainWindowPanelsKey = "Main Window Panels";
inline constexpr const char* kMainWindowColumnWidthsKey = "Main Window Column Widths";

// What the settings file holds of the main window's layout; what is missing or malformed is
// left out.
MainWindowLayout readMainWindowLayout(const SettingsStore& settings);
// Writes the keys whose values differ from the stored ones.
void writeMainWindowLayout(SettingsStore& settings, const MainWindowLayout& layout);

using CoreFactory = std::function<CoreHandle(RunLoop& loop, MainWindowView& view, AlertPresenter& alerts)>;

class DesktopApplication {
 public:
  // Sources not given are filled from the core: the server list, the KUMO devices and the web
  // server from the application delegate, the serial ports from the serial port functions.
  // `pluginFolder` is where the settings window lists router types; the router controller's.
  explicit DesktopApplication(const CoreFactory& factory, PreferenceSources sources = {},
                              const std::filesystem::path& pluginFolder = PluginLoader::defaultFolder());
  ~DesktopApplication();
  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

  // Starts the core and shows the main window where the last run left it.
  void start();
  // Keeps the main window's layout, then ends the core (closes the router, stop banner) and
  // its loop; the windows stay until the object goes. Idempotent.
  void shutdown();

  // Opens the settings window (loads it the first time).
  void showPreferences();

  // Makes the support window and its controller; then showContactSupport() opens it.
  void enableContactSupport(ContactSupportSetup setup);
  void showContactSupport();
  ContactSupportWindow* contactSupportWindow() { return supportWindow_.get(); }
  // Lives on the core's loop: call it there.
  ContactSupportWindowController* contactSupport() { return support_.get(); }

  RunLoop& loop() { return loop_; }
  CoreApplication& core() { return *core_.core; }
  MainWindow& mainWindow() { return *window_; }
  PreferenceWindow& preferenceWindow() { return *preferenceWindow_; }
  PreferenceWindowController& preferences() { return *preferences_; }
  QtAlertPresenter& alerts() { return alerts_; }

 private:
  RunLoop loop_;
  std::thread loopThread_;
  QtAlertPresenter alerts_;
  QtMainWindowView view_;
  CoreHandle core_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<PreferenceWindow> preferenceWindow_;
  std::unique_ptr<PreferenceWindowController> preferences_;
  std::unique_ptr<ContactSupportWindow> supportWindow_;
  std::unique_ptr<ContactSupportWindowController> support_;
  bool running_ = false;
};

}  // namespace zirido::gui
