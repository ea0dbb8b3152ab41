#include "tests/gui/GuiTestSupport.hpp"

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "tests/support/Patience.hpp"

namespace zirido::test {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + patience(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(2);
  }
  return true;
}

bool hasLineStartingWith(const ConsoleLog::Capture& log, std::string_view prefix) {
  for (const auto& line : log.lines()) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

GuiHarness::GuiHarness(const nlohmann::json& settings, PreferenceSources sources, NetworkDrivers drivers)
    : sources_(std::move(sources)), drivers_(drivers) {
  ConsoleLog::setEchoToStderr(false);
  std::filesystem::create_directories(plugins());
  std::ofstream(dir.path() / "settings.json") << settings.dump();
  if (!sources_.serialPorts) sources_.serialPorts = [] { return std::vector<std::string>{}; };
  makeDesktop();
}

void GuiHarness::restart() {
  desktop_.reset();
  created.clear();
  makeDesktop();
}

void GuiHarness::makeDesktop() {
  desktop_ = std::make_unique<gui::DesktopApplication>(
      [this, drivers = drivers_](RunLoop& loop, MainWindowView& view, AlertPresenter& alerts) {
        auto core = std::make_shared<CoreApplication>(loop, dir.path() / "settings.json", view, alerts);
        for (const auto& row : kConnectionMethods) {
          if (row.method == ConnectionMethod::serialPlugin) continue;
          core->registry().add(row.method, [this](const DriverContext& context) {
            auto driver = std::make_shared<ScriptedDriver>(context.center);
            if (prepare) prepare(*driver);
            created.push_back(driver);
            return driver;
          });
        }
        if (drivers == NetworkDrivers::real) {
          registerSharedRouterDriver(core->registry());
          registerVideohubDriver(core->registry());
          registerKumoDriver(core->registry());
        }
        core->controller().setPluginFolder(plugins());
        core->controller().setOpenDelay(0ms);
        return gui::CoreHandle{core, core.get()};
      },
      sources_, plugins());
}

GuiHarness::~GuiHarness() {
  desktop_.reset();
  ConsoleLog::setEchoToStderr(true);
}

void GuiHarness::settle() {
  sync([] {});
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

std::shared_ptr<ScriptedDriver> GuiHarness::driver() {
  return std::dynamic_pointer_cast<ScriptedDriver>(controller().matrixZiridoer());
}

nlohmann::json GuiHarness::stored() const { return nlohmann::json::parse(readFile(dir.path() / "settings.json")); }

AlertAnswerer::AlertAnswerer(QString button) : button_(std::move(button)) {
  timer_.setInterval(5);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || answered_) return;
    title = box->windowTitle();
    text = box->text();
    informativeText = box->informativeText();
    icon = box->icon();
    QAbstractButton* chosen = nullptr;
    for (auto* b : box->buttons()) {
      buttons.push_back(b->text());
      if (b->text() == button_) chosen = b;
    }
    if (auto* d = box->defaultButton()) defaultButton = d->text();
    answered_ = true;
    if (chosen) {
      chosen->click();
    } else {
      box->reject();
    }
  });
  timer_.start();
}

}  // namespace zirido::test
