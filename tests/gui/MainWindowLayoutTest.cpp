// The main window's size and place: on a first run as large as the router needs within the
// screen, on later runs where the user left it, brought back when that is off every screen.

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/gui/GuiTestSupport.hpp"

namespace zirido {
namespace {

using nlohmann::json;
using test::GuiHarness;
using test::ScriptedDriver;
using test::waitFor;

// The two screens by their sizes, whatever the platform calls them.
QScreen* screenNamed(const char* name) {
  const QSize size = std::string_view(name) == "Wide" ? QSize(1600, 1000) : QSize(1024, 768);
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->geometry().size() == size) return screen;
  }
  return nullptr;
}

json routerSettings(json extra = json::object()) {
  json settings{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}};
  settings.update(extra);
  return settings;
}

void routerOfSize(GuiHarness& h, int inputs, int outputs) {
  h.prepare = [inputs, outputs](ScriptedDriver& d) {
    d.setSize(inputs, outputs);
    d.setRouterConnected(true);
  };
}

// Starts the program on `screen` and waits until the window shows the whole router.
void startOn(GuiHarness& h, QScreen* screen, int outputs) {
  auto& window = h.desktop().mainWindow();
  if (screen) window.setScreen(screen);
  h.desktop().start();
  ASSERT_TRUE(waitFor([&] { return window.isVisible() && window.model()->rowCount() == outputs; }));
  h.settle();
}

TEST(MainWindowLayout, TheTestRunsOnTwoScreensOfDifferentSizes) {
  ASSERT_EQ(2, QGuiApplication::screens().size());
  ASSERT_NE(nullptr, screenNamed("Wide"));
  ASSERT_NE(nullptr, screenNamed("Small"));
  EXPECT_EQ(QRect(0, 0, 1600, 1000), screenNamed("Wide")->availableGeometry());
  EXPECT_EQ(QRect(1600, 0, 1024, 768), screenNamed("Small")->availableGeometry());
}

struct FirstRunCase {
  const char* screen;
  int inputs, outputs;
  // Too large to show whole: the window takes 80% of the screen (less its frame) in that
  // direction; otherwise it is only as large as the table needs.
  bool fillsWidth, fillsHeight;
};

void PrintTo(const FirstRunCase& c, std::ostream* out) {
  *out << c.screen << " " << c.inputs << "x" << c.outputs;
}

class FirstRun : public ::testing::TestWithParam<FirstRunCase> {};

TEST_P(FirstRun, TheWindowShowsAsMuchOfTheRouterAsFitsOnItsScreen) {
  const auto& c = GetParam();
  GuiHarness h(routerSettings());
  routerOfSize(h, c.inputs, c.outputs);
  QScreen* screen = screenNamed(c.screen);
  ASSERT_NE(nullptr, screen);
  startOn(h, screen, c.outputs);
  auto& window = h.desktop().mainWindow();
  auto* table = window.table();
  const QRect free = screen->availableGeometry();
  const QRect frame = window.frameGeometry();

  EXPECT_TRUE(free.contains(frame)) << "on its screen, whole";
  EXPECT_LE(frame.width(), free.width() * 8 / 10);
  EXPECT_LE(frame.height(), free.height() * 8 / 10);
  // Centred.
  EXPECT_LE(std::abs(frame.center().x() - free.center().x()), 2);
  EXPECT_LE(std::abs(frame.center().y() - free.center().y()), 2);

  const int wholeWidth = table->horizontalHeader()->length();
  const int wholeHeight = table->verticalHeader()->length();
  if (c.fillsWidth) {
    EXPECT_GE(frame.width(), free.width() * 8 / 10 - 1);
    EXPECT_GT(table->horizontalScrollBar()->maximum(), 0);
  } else {
    EXPECT_EQ(0, table->horizontalScrollBar()->maximum()) << "every input in view";
    // No more than the table needs.
    EXPECT_LE(table->viewport()->width(), wholeWidth + 1);
  }
  if (c.fillsHeight) {
    EXPECT_GE(frame.height(), free.height() * 8 / 10 - 1);
    EXPECT_GT(table->verticalScrollBar()->maximum(), 0);
  } else {
    EXPECT_EQ(0, table->verticalScrollBar()->maximum()) << "every output in view";
    EXPECT_LE(table->viewport()->height(), wholeHeight + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FirstRun,
    ::testing::Values(FirstRunCase{"Wide", 288, 288, true, true}, FirstRunCase{"Small", 288, 288, true, true},
                      FirstRunCase{"Wide", 8, 6, false, false}, FirstRunCase{"Wide", 40, 8, false, false},
                      FirstRunCase{"Small", 40, 8, true, false}, FirstRunCase{"Wide", 12, 60, false, true}),
    [](const auto& info) {
      return std::string(info.param.screen) + "_" + std::to_string(info.param.inputs) + "x" +
             std::to_string(info.param.outputs);
    });

TEST(MainWindowLayout, ARestartRestoresPlaceSizePanelAndColumnWidths) {
  GuiHarness h(routerSettings());
  routerOfSize(h, 16, 16);
  startOn(h, screenNamed("Small"), 16);
  auto& window = h.desktop().mainWindow();
  // As the user leaves it: on the small screen, a size of their own, the presets panel open,
  // the label columns widened by dragging in the view that stays in place.
  const QRect chosen(1700, 60, 820, 540);
  window.setGeometry(chosen);
  window.presetsPanel()->show();
  window.resizeDocks({window.presetsPanel()}, {230}, Qt::Horizontal);
  window.table()->frozenView()->horizontalHeader()->resizeSection(0, 211);
  window.table()->frozenView()->horizontalHeader()->resizeSection(1, 187);
  ASSERT_TRUE(waitFor([&] { return window.geometry() == chosen && window.presetsPanel()->isVisible(); }));
  h.settle();
  const int panelWidth = window.presetsPanel()->width();

  h.restart();
  const json stored = h.stored();
  EXPECT_EQ((json{{"x", 1700}, {"y", 60}, {"width", 820}, {"height", 540}, {"maximized", false}}),
            stored["Main Window Geometry"]);
  EXPECT_EQ((json{211, 187}), stored["Main Window Column Widths"]);
  EXPECT_TRUE(stored["Main Window Panels"].is_string());

  routerOfSize(h, 16, 16);
  startOn(h, nullptr, 16);
  auto& again = h.desktop().mainWindow();
  EXPECT_EQ(chosen, again.geometry());
  EXPECT_EQ(screenNamed("Small"), again.screen());
  EXPECT_TRUE(again.presetsPanel()->isVisible());
  EXPECT_EQ(panelWidth, again.presetsPanel()->width());
  EXPECT_EQ(211, again.table()->columnWidth(0));
  EXPECT_EQ(187, again.table()->columnWidth(1));
  EXPECT_EQ(211, again.table()->frozenView()->columnWidth(0));

  // The widths hold when the router changes size and the table is rebuilt.
  h.sync([&] {
    h.driver()->setSize(24, 20);
    h.driver()->post();
  });
  ASSERT_TRUE(waitFor([&] { return again.model()->rowCount() == 20; }));
  h.settle();
  EXPECT_EQ(211, again.table()->columnWidth(0));
  EXPECT_EQ(187, again.table()->columnWidth(1));
  EXPECT_EQ(chosen, again.geometry()) << "a restored window does not fit itself to the router";
}

struct PlacementCase {
  const char* name;
  QRect stored;
  // Where it opens: the window itself when it stays, its frame when it is moved.
  QRect expected;
  const char* screen;
  bool moved;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class StoredPlace : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(StoredPlace, OpensWhereItWasOrBackOnAScreen) {
  const auto& c = GetParam();
  GuiHarness h(routerSettings({{"Main Window Geometry",
                                {{"x", c.stored.x()},
                                 {"y", c.stored.y()},
                                 {"width", c.stored.width()},
                                 {"height", c.stored.height()}}}}));
  routerOfSize(h, 8, 8);
  startOn(h, nullptr, 8);
  auto& window = h.desktop().mainWindow();
  QScreen* screen = screenNamed(c.screen);
  ASSERT_NE(nullptr, screen);
  EXPECT_EQ(c.expected, c.moved ? window.frameGeometry() : window.geometry());
  if (c.moved) {
    EXPECT_TRUE(screen->availableGeometry().contains(window.frameGeometry()));
  } else {
    EXPECT_EQ(screen, window.screen());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, StoredPlace,
    ::testing::Values(
        PlacementCase{"OnTheWideScreen", QRect(100, 80, 900, 600), QRect(100, 80, 900, 600), "Wide", false},
        PlacementCase{"OnTheSmallScreen", QRect(1650, 40, 700, 500), QRect(1650, 40, 700, 500), "Small", false},
        // Half off the right edge of the small screen: its title bar is within reach.
        PlacementCase{"PartlyOffTheRight", QRect(2300, 100, 700, 500), QRect(2300, 100, 700, 500), "Small", false},
        // The screen it was on is gone: the nearest edge of the nearest screen.
        PlacementCase{"RightOfEveryScreen", QRect(3000, 100, 700, 500), QRect(1600 + 1024 - 704, 98, 704, 504),
                      "Small", true},
        PlacementCase{"BelowEveryScreen", QRect(200, 1400, 700, 500), QRect(198, 1000 - 504, 704, 504), "Wide", true},
        PlacementCase{"AboveTheTop", QRect(300, -800, 700, 500), QRect(298, 0, 704, 504), "Wide", true},
        // Its title bar below the small screen's bottom edge, its size kept.
        PlacementCase{"TitleBelowTheSmallScreen", QRect(1700, 780, 600, 400), QRect(1698, 768 - 404, 604, 404),
                      "Small", true},
        // Larger than any screen there is now: shrunk to the one it overlaps most.
        PlacementCase{"LargerThanTheScreen", QRect(1650, 10, 2000, 1400), QRect(1600, 0, 1024, 768), "Small", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zirido
