#include "app/gui/DesktopApplication.hpp"

#include <QApplication>
#include <algorithm>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/PluginLoader.hpp"

namespace zirido::gui {

MainWindowLayout readMainWindowLayout(const SettingsStore& settings) {
  MainWindowLayout layout;
  if (const auto stored = settings.value(kMainWindowGeometryKey); stored && stored->is_object()) {
    const auto number = [&](const char* name) -> std::optional<int> {
      const auto it = stored->find(name);
      if (it == stored->end() || !it->is_number_integer()) return std::nullopt;
      return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -100000, 100000));
    };
    const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (x && y && width && height && *width > 0 && *height > 0) layout.geometry = QRect(*x, *y, *width, *height);
    if (const auto it = stored->find("maximized"); it != stored->end() && it->is_boolean())
      layout.maximized = it->get<bool>();
  }
  if (const auto panels = settings.string(kMainWindowPanelsKey)) {
    layout.panels = QByteArray::fromBase64(QByteArray::fromStdString(*panels));
  }
  if (const auto widths = settings.value(kMainWindowColumnWidthsKey); widths && widths->is_array()) {
    for (std::size_t c = 0; c < layout.columnWidths.size() && c < widths->size(); ++c) {
      if ((*widths)[c].is_number_integer()) layout.columnWidths[c] = std::clamp((*widths)[c].get<int>(), 0, 4000);
    }
  }
  return layout;
}

void writeMainWindowLayout(SettingsStore& settings, const MainWindowLayout& layout) {
  const auto write = [&](const char* key, const nlohmann::json& value) {
    if (settings.value(key) != value) settings.set(key, value);
  };
  if (layout.geometry) {
    write(kMainWindowGeometryKey, {{"x", layout.geometry->x()},
                                   {"y", layout.geometry->y()},
                                   {"width", layout.geometry->width()},
                                   {"height", layout.geometry->height()},
                                   {"maximized", layout.maximized}});
  }
  write(kMainWindowPanelsKey, layout.panels.toBase64().toStdString());
  if (layout.columnWidths != std::array<int, 2>{}) write(kMainWindowColumnWidthsKey, layout.columnWidths);
}

DesktopApplication::DesktopApplication(const CoreFactory& factory, PreferenceSources sources,
                                       const std::filesystem::path& pluginFolder)
    : loopThread_([this] { loop_.run(); }) {
  running_ = true;
  core_ = factory(loop_, view_, alerts_);
  window_ = std::make_unique<MainWindow>(core().controller(), loop_);
  alerts_.setParentWindow(window_.get());
  view_.attach(window_.get());
  window_->setPreferencesHandler([this] { showPreferences(); });

  preferenceWindow_ = std::make_unique<PreferenceWindow>(loop_);
  // Closing the settings window never ends the program; closing the main window does.
  preferenceWindow_->setAttribute(Qt::WA_QuitOnClose, false);
  if (!sources.servers) {
    sources.servers = [&delegate = core().delegate()] {
      std::vector<ServerListEntry> servers;
      for (const auto& server : delegate.serversArray()) servers.push_back({server->serverName(), server->isPresent()});
      return servers;
    };
  }
  if (!sources.kumoDevices) {
    sources.kumoDevices = [&delegate = core().delegate()] { return delegate.kumoDevices(); };
  }
  if (!sources.videohubs) {
    sources.videohubs = [&delegate = core().delegate()] { return delegate.videohubNames(); };
  }
  if (!sources.applyHTTPSettings) {
    sources.applyHTTPSettings = [&delegate = core().delegate()] { delegate.applyHTTPSettings(); };
  }
  loop_.runSync([&] {
    preferences_ = std::make_unique<PreferenceWindowController>(loop_, core().settings(), core().delegate(),
                                                                *preferenceWindow_, std::move(sources),
                                                                pluginFolder);
  });
  preferenceWindow_->setController(preferences_.get());
  preferenceWindow_->setSettings(&core().settings(),
                                 [&controller = core().controller()](bool on) { controller.setTakeMode(on); });
}

DesktopApplication::~DesktopApplication() { shutdown(); }

void DesktopApplication::start() {
  window_->applyLayout(readMainWindowLayout(core().settings()));
  core().start();
  window_->show();
}

void DesktopApplication::showPreferences() {
  loop_.post([this] { preferences_->showWindow(); });
}

void DesktopApplication::enableContactSupport(ContactSupportSetup setup) {
  if (supportWindow_) return;
  supportWindow_ = std::make_unique<ContactSupportWindow>(loop_);
  supportWindow_->setAttribute(Qt::WA_QuitOnClose, false);
  loop_.runSync([&] {
    support_ = std::make_unique<ContactSupportWindowController>(
        loop_, *supportWindow_, std::move(setup.application), std::move(setup.desk), std::move(setup.storage),
        std::move(setup.sources), std::move(setup.folderOptions));
  });
  supportWindow_->setController(support_.get());
}

void DesktopApplication::showContactSupport() {
  if (support_) loop_.post([this] { support_->showWindow(); });
}

void DesktopApplication::shutdown() {
  if (!running_) return;
  running_ = false;
  // An alert the Qt loop will no longer show must not hold the core's loop.
  alerts_.shutdown();
  if (const auto layout = window_->currentLayout()) {
    loop_.runSync([&] { writeMainWindowLayout(core().settings(), *layout); });
  }
  core().terminate();
  loop_.runSync([this] {
    preferences_.reset();
    support_.reset();
  });
  if (supportWindow_) supportWindow_->setController(nullptr);
  loop_.stop();
  loopThread_.join();
  preferenceWindow_->setController(nullptr);
  preferenceWindow_->setSettings(nullptr, {});
}

}  // namespace zirido::gui
