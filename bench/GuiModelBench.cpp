// The routing window on a 1024 x 1024 router: how long a full "Matrix Changed" (every output
// switched) takes to reach the table model, and to repaint the visible table, on Qt's
// offscreen platform (1280 x 800).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "app/core/CoreApplication.hpp"
#include "app/gui/DesktopApplication.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using namespace std::chrono_literals;

class Router {
 public:
  Router() {
    zirido::ConsoleLog::setEchoToStderr(false);
    std::ofstream(dir.path() / "settings.json") << R"({"Connection Method": 1})";
    desktop = std::make_unique<zirido::gui::DesktopApplication>(
        [this](zirido::RunLoop& loop, zirido::MainWindowView& view, zirido::AlertPresenter& alerts) {
          auto core = std::make_shared<zirido::CoreApplication>(loop, dir.path() / "settings.json", view, alerts);
          core->registry().add(zirido::ConnectionMethod::sharedRouter, [this](const zirido::DriverContext& context) {
            driver = std::make_shared<zirido::test::ScriptedDriver>(context.center);
            driver->setSize(1024, 1024);
            driver->setRouterConnected(true);
            return driver;
          });
          core->controller().setOpenDelay(0ms);
          return zirido::gui::CoreHandle{core, core.get()};
        });
    desktop->start();
    desktop->mainWindow().resize(1280, 800);
    while (desktop->mainWindow().model()->rowCount() != 1024) QTest::qWait(5);
    QTest::qWait(50);
  }
  ~Router() { desktop->shutdown(); }

  // Every output to another input, and the controller's reload, on the core's loop.
  void switchEverything(int shift) {
    desktop->loop().runSync([&] {
      for (int o = 0; o < 1024; ++o) driver->route(o, (o + shift) % 1024);
      desktop->core().controller().matrixChanged();
    });
  }

  zirido::test::TempDir dir;
  std::shared_ptr<zirido::test::ScriptedDriver> driver;
  std::unique_ptr<zirido::gui::DesktopApplication> desktop;
};

// Made on first use, ended before the QApplication is.
std::unique_ptr<Router> shared;
Router& router() {
  if (!shared) shared = std::make_unique<Router>();
  return *shared;
}

// The model's refresh: a new snapshot compared with the shown one and the merged ranges sent.
void BM_ApplyFullMatrixChangedToModel(benchmark::State& state) {
  auto& r = router();
  auto* model = r.desktop->mainWindow().model();
  int shift = 1;
  for (auto _ : state) {
    state.PauseTiming();
    r.switchEverything(shift++);
    state.ResumeTiming();
    model->refresh();
  }
}
BENCHMARK(BM_ApplyFullMatrixChangedToModel)->Unit(benchmark::kMillisecond);

// The same and the repaint of the visible part of the table.
void BM_ApplyAndRepaint(benchmark::State& state) {
  auto& r = router();
  auto& window = r.desktop->mainWindow();
  window.show();
  int shift = 1;
  for (auto _ : state) {
    state.PauseTiming();
    r.switchEverything(shift++);
    state.ResumeTiming();
    window.model()->refresh();
    window.table()->viewport()->repaint();
  }
}
BENCHMARK(BM_ApplyAndRepaint)->Unit(benchmark::kMillisecond);

// What the window itself does after a change: the model's refresh, then the repaint of the
// regions that its changes marked (the table's and the named columns' cells), as the next
// frame would.
void BM_ApplyAndPaintWhatChanged(benchmark::State& state) {
  auto& r = router();
  auto& window = r.desktop->mainWindow();
  window.show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  int shift = 1;
  for (auto _ : state) {
    state.PauseTiming();
    r.switchEverything(shift++);
    state.ResumeTiming();
    window.model()->refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  }
}
BENCHMARK(BM_ApplyAndPaintWhatChanged)->Unit(benchmark::kMillisecond);

// The whole table at once, the turned input names of its header too (a window uncovered,
// or scrolled a page sideways).
void BM_RepaintWholeTable(benchmark::State& state) {
  auto& r = router();
  auto& window = r.desktop->mainWindow();
  window.show();
  auto* table = window.table();
  for (auto _ : state) {
    table->horizontalHeader()->viewport()->repaint();
    table->viewport()->repaint();
  }
}
BENCHMARK(BM_RepaintWholeTable)->Unit(benchmark::kMillisecond);

// The controller's side of it: reading 1024 routings and labels into a new snapshot.
void BM_ControllerReload(benchmark::State& state) {
  auto& r = router();
  int shift = 1;
  for (auto _ : state) {
    for (int o = 0; o < 1024; ++o) r.driver->route(o, (o + shift) % 1024);
    ++shift;
    r.desktop->loop().runSync([&] { r.desktop->core().controller().matrixChanged(); });
  }
}
BENCHMARK(BM_ControllerReload)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
