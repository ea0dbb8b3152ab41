// The routing table keeps pictures of its cells between paints: what it shows with them must be,
// pixel for pixel, what it shows when every cell is drawn anew, in every state a cell can be in.

#include <QAction>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido::paint_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::GuiHarness;
using test::waitFor;

constexpr int kNamed = kNamedColumnCount;
using Model = gui::RoutingTableModel;

// How many pixels differ, and where the first one is.
std::string differences(const QImage& expected, const QImage& actual) {
  if (expected.size() != actual.size()) return "sizes differ";
  const QImage a = expected.convertToFormat(QImage::Format_ARGB32);
  const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
  int count = 0;
  QPoint first(-1, -1);
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) == b.pixel(x, y)) continue;
      if (count++ == 0) first = QPoint(x, y);
    }
  }
  if (count == 0) return {};
  return std::to_string(count) + " pixels differ, the first at " + std::to_string(first.x()) + "," +
         std::to_string(first.y());
}

TEST(TablePaint, KeptPicturesShowWhatDrawingEveryCellShows) {
  // A 32 x 32 Videohub with a router lock on output 3 and output 5 left unanswered (pending).
  const std::string address = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  test::TempDir simDir;
  test::ChildProcess sim(std::string(ZIRIDO_BIN_DIR) + "/router-sim",
                         {"videohub", "--listen", address, "--inputs", "32", "--outputs", "32", "--locked-outputs",
                          "2", "--unanswered-outputs", "4", "--input-labels", "Camera 1,Camera 2,Studio clock"},
                         simDir.path());
  ASSERT_TRUE(sim.waitForOut("listening on")) << sim.err();
  json accesses = json::array();
  for (int o = 0; o < 32; ++o) accesses.push_back(o != 1);  // output 2 locked by the operator
  GuiHarness h(json{{"Connection Method", 4}, {"Videohub Static IP Address", address}, {"Output Accesses", accesses}},
               {}, GuiHarness::NetworkDrivers::real);
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.resize(900, 1300);
  window.show();
  window.activateWindow();
  auto& m = h.model();
  auto* table = window.table();
  const auto marks = [&](int row, int input) { return m.index(row, kNamed + input).data(Model::MarkRole).toInt(); };
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 32 && m.columnCount() == kNamed + 32 && marks(31, 31); }, 20s));
  ASSERT_TRUE(waitFor([&] { return m.index(2, 2).data(Qt::DecorationRole).isValid(); }));

  struct State {
    const char* name;
    std::function<void()> make;
    std::function<bool()> shown;
  };
  const State states[] = {
      {"routed, unrouted, locked and locked at the router", [] {}, [&] { return marks(0, 0) == Model::Routed; }},
      {"pending",
       [&] { m.setData(m.index(4, kNamed + 6), true); },
       [&] { return marks(4, 6) == Model::Pending && marks(4, 4) == Model::Routed; }},
      {"a selected row with the focus",
       [&] {
         table->setFocus();
         table->selectRow(7);
         table->setCurrentIndex(m.index(7, kNamed + 3));
       },
       [&] { return table->hasFocus() && table->selectionModel()->isRowSelected(7, {}); }},
      {"the mouse over a mark",
       [&] { QTest::mouseMove(table->viewport(), table->visualRect(m.index(9, kNamed + 10)).center()); },
       [&] { return table->indexAt(table->viewport()->mapFromGlobal(QCursor::pos())) == m.index(9, kNamed + 10); }},
      {"armed in take mode",
       [&] {
         window.takeModeAction()->trigger();
         waitFor([&] { return h.stored().value("Take Mode", false); });
         m.setData(m.index(6, kNamed + 9), true);
       },
       [&] { return marks(6, 9) == Model::Armed; }},
      {"rerouted",
       [&] {
         window.takeModeAction()->trigger();
         waitFor([&] { return !h.stored().value("Take Mode", true); });
         m.setData(m.index(12, kNamed + 20), true);
       },
       [&] { return marks(12, 20) == Model::Routed && marks(12, 12) == 0; }},
      {"an input renamed",
       [&] { h.sync([&] { h.desktop().core().delegate().setInputLabel("Transmission graphics", 1); }); },
       [&] { return table->inputHeader()->sectionText(kNamed + 1) == "2  Transmission graphics"; }},
      {"scrolled sideways by part of a column, marks passing under the names",
       [&] { table->horizontalScrollBar()->setValue(gui::RoutingTableView::kInputColumnWidth * 3 + 7); },
       [&] { return table->horizontalScrollBar()->value() == gui::RoutingTableView::kInputColumnWidth * 3 + 7; }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    state.make();
    ASSERT_TRUE(waitFor(state.shown));
    h.settle();
    ASSERT_TRUE(waitFor(state.shown));
    // Nothing below runs the event loop, so both pictures show the same snapshot.
    table->setPaintCacheEnabled(false);
    const QImage drawn = table->grab().toImage();
    table->setPaintCacheEnabled(true);
    const QImage copied = table->grab().toImage();
    EXPECT_TRUE(state.shown());
    EXPECT_EQ("", differences(drawn, copied));
  }
  // The pictures were used, and are few: one per look, not one per cell.
  EXPECT_GT(table->radioMarkPictures(), 0);
  EXPECT_LT(table->radioMarkPictures(), 40);
  EXPECT_GT(table->headerPictures(), 0);
}

}  // namespace
}  // namespace zirido::paint_test
