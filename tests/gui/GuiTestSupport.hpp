#pragma once
// The desktop program's windows over a real router core whose network methods (1 to 4) make
// scripted drivers (or, when asked, the real line-protocol, Videohub and KUMO drivers), on Qt's
// offscreen platform.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/core/CoreApplication.hpp"
#include "app/gui/DesktopApplication.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido::test {

// Runs the Qt loop until `done` holds; false if it never does within `limit` times the test
// patience (the limit only keeps a broken test from hanging).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

bool hasLineStartingWith(const ConsoleLog::Capture& log, std::string_view prefix);

class GuiHarness {
 public:
  enum class NetworkDrivers { scripted, real };
  explicit GuiHarness(const nlohmann::json& settings, PreferenceSources sources = {},
                      NetworkDrivers drivers = NetworkDrivers::scripted);
  ~GuiHarness();

  gui::DesktopApplication& desktop() { return *desktop_; }
  // Ends the program and makes a new one on the same settings file, as a restart does; not
  // started.
  void restart();
  gui::RoutingTableModel& model() { return *desktop_->mainWindow().model(); }
  MainWindowController& controller() { return desktop_->core().controller(); }
  // Runs fn on the core's main loop and waits.
  void sync(const std::function<void()>& fn) { desktop_->loop().runSync(fn); }
  // Lets the core's loop finish what it has queued, then the Qt loop.
  void settle();
  std::shared_ptr<ScriptedDriver> driver();
  nlohmann::json stored() const;
  std::filesystem::path plugins() const { return dir.path() / "Plugins"; }

  ConsoleLog::Capture log;
  TempDir dir;
  // How each new driver's router looks; on the core's loop.
  std::function<void(ScriptedDriver&)> prepare;
  std::vector<std::shared_ptr<ScriptedDriver>> created;  // core loop only

 private:
  void makeDesktop();
  PreferenceSources sources_;
  NetworkDrivers drivers_;
  std::unique_ptr<gui::DesktopApplication> desktop_;
};

// Answers the next message box that opens with the button titled `button`, and keeps what
// it showed.
class AlertAnswerer {
 public:
  explicit AlertAnswerer(QString button);
  bool answered() const { return answered_; }
  QString title, text, informativeText;
  QStringList buttons;
  QString defaultButton;
  QMessageBox::Icon icon = QMessageBox::NoIcon;

 private:
  QString button_;
  bool answered_ = false;
  QTimer timer_;
};

}  // namespace zirido::test
