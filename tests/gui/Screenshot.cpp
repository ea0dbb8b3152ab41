// gui_screenshot SETTINGS OUTDIR [FILTER]: runs the desktop program's windows on the given
// settings, waits until the router has reported, and saves the main window and each tab of
// the settings window as PNG files (settings-window.png for the first). With FILTER (for a
// large router): the main window scrolled to its far right instead, and with FILTER in its
// filter field. For looking at the windows by eye
// (QT_SCALE_FACTOR=2 for 2x); not a test.

#include <QApplication>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "app/Application.hpp"
#include "app/gui/DesktopApplication.hpp"

namespace {

// Nobody looks at an offscreen dialog: an alert (a taken web server port, say) is printed and
// answered with its last button, the one that changes nothing, instead of waiting forever.
class PrintingAlerts : public zirido::AlertPresenter {
 public:
  int runModal(const zirido::Alert& alert) override {
    std::fprintf(stderr, "gui_screenshot: alert \"%s\": %s\n", alert.title.c_str(), alert.text.c_str());
    return alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1;
  }
  bool canAsk() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: gui_screenshot SETTINGS OUTDIR [FILTER]\n", stderr);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  const std::filesystem::path settings = argv[1];
  const QString out = QString::fromLocal8Bit(argv[2]);
  zirido::gui::DesktopApplication desktop(
      [&](zirido::RunLoop& loop, zirido::MainWindowView& view, zirido::AlertPresenter&) {
        static PrintingAlerts alerts;
        auto app = std::make_shared<zirido::Application>(loop, settings, view, alerts);
        return zirido::gui::CoreHandle{app, &app->core()};
      });
  desktop.start();
  auto& window = desktop.mainWindow();
  window.resize(900, 560);
  for (int i = 0; i < 1000 && window.model()->rowCount() == 0; ++i) QTest::qWait(10);
  QTest::qWait(300);
  if (argc == 4) {
    window.resize(1000, 640);
    QTest::qWait(100);
    auto* table = window.table();
    // Scrolled after the layout has settled, so that the far right is the far right.
    const auto scrollTo = [&](double across, double down) {
      QTest::qWait(100);
      table->horizontalScrollBar()->setValue(static_cast<int>(table->horizontalScrollBar()->maximum() * across));
      table->verticalScrollBar()->setValue(static_cast<int>(table->verticalScrollBar()->maximum() * down));
      QTest::qWait(100);
    };
    scrollTo(1.0, 0.5);
    table->selectRow(table->rowAt(table->viewport()->height() / 3));
    scrollTo(1.0, 0.5);
    window.grab().save(out + "/main-window-scrolled.png");
    window.filterField()->setText(QString::fromLocal8Bit(argv[3]));
    scrollTo(0.0, 0.0);
    window.grab().save(out + "/main-window-filter.png");
    desktop.shutdown();
    return window.model()->rowCount() > 0 ? 0 : 1;
  }
  window.table()->selectRow(2);
  window.grab().save(out + "/main-window.png");
  desktop.showPreferences();
  for (int i = 0; i < 500 && !desktop.preferenceWindow().isVisible(); ++i) QTest::qWait(10);
  QTest::qWait(200);
  // Each tab: the first under the window's old name, the others by their titles.
  auto* tabs = desktop.preferenceWindow().tabs();
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QTest::qWait(100);
    const QString name =
        i == 0 ? QStringLiteral("window") : tabs->tabText(i).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
    desktop.preferenceWindow().grab().save(out + "/settings-" + name + ".png");
  }
  desktop.shutdown();
  return window.model()->rowCount() > 0 ? 0 : 1;
}
