#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QListWidget>
#include <QPushButton>
#include <csignal>
#include <map>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include "app/core/CoreSettings.hpp"
#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/gui/Images.hpp"
#include "app/platform/ServiceDiscovery.hpp"
#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::GuiHarness;
using test::ScriptedDriver;
using test::waitFor;

constexpr int kNamed = kNamedColumnCount;

// Collects the model tester's complaints, so a broken model fails the test instead of
// scrolling past.
class ModelTesterFailures {
 public:
  ModelTesterFailures() { previous_ = qInstallMessageHandler(&ModelTesterFailures::handle); }
  ~ModelTesterFailures() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& failures() {
    static std::vector<std::string> list;
    return list;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool fromTester = context.category && std::string_view(context.category).find("modeltest") != std::string_view::npos;
    if (fromTester && type != QtDebugMsg && type != QtInfoMsg) failures().push_back(message.toStdString());
  }
  QtMessageHandler previous_;
};

// The scripted router the harness opens with method 1.
void router(ScriptedDriver& d, int inputs, int outputs) {
  d.setSize(inputs, outputs);
  d.setRouterConnected(true);
  for (int o = 0; o < outputs; ++o) d.route(o, o % std::max(inputs, 1));
}

json sharedRouterSettings(json extra = json::object()) {
  json settings{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}};
  settings.update(extra);
  return settings;
}

// Posts "Matrix Changed" from the driver, as a driver's own thread would.
void reportChange(GuiHarness& h) { h.driver()->post(); }

TEST(MainWindow, ModelPassesTheModelTesterWhileTheRouterChangesShape) {
  ModelTesterFailures::failures().clear();
  ModelTesterFailures handler;
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 8, 4); };
  QAbstractItemModelTester tester(&h.model(), QAbstractItemModelTester::FailureReportingMode::Warning);
  h.desktop().start();
  ASSERT_TRUE(waitFor([&] { return h.model().rowCount() == 4 && h.model().columnCount() == kNamed + 8; }));

  auto driver = h.driver();
  const std::function<void()> steps[] = {
      [&] { driver->setSize(16, 4); },
      [&] { driver->route(1, -1); },
      [&] { driver->route(2, 15); },
      [&] { driver->setSize(8, 6); },
      [&] { driver->setSize(0, 0); },
      [&] { router(*driver, 3, 3); },
  };
  for (const auto& step : steps) {
    h.sync(step);
    reportChange(h);
    h.settle();
    ASSERT_TRUE(waitFor([&] { return h.model().shownSnapshot() == h.controller().snapshot(); }));
  }
  EXPECT_EQ(3, h.model().rowCount());
  EXPECT_EQ(kNamed + 3, h.model().columnCount());
  EXPECT_EQ(std::vector<std::string>{}, ModelTesterFailures::failures());
}

TEST(MainWindow, InputColumnsFollowARouterThatGrowsAndShrinks) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 8, 2); };
  h.desktop().start();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.columnCount() == kNamed + 8; }));
  const auto headers = [&] {
    std::vector<std::string> out;
    for (int c = 0; c < m.columnCount(); ++c) out.push_back(m.headerData(c, Qt::Horizontal).toString().toStdString());
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"Output", "Input", "", "1", "2", "3", "4", "5", "6", "7", "8"}), headers());

  h.sync([&] { h.driver()->setSize(16, 2); });
  reportChange(h);
  ASSERT_TRUE(waitFor([&] { return m.columnCount() == kNamed + 16; }));
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(QString::number(i + 1), m.headerData(kNamed + i, Qt::Horizontal).toString());
    EXPECT_EQ(QString::number(i), m.index(0, kNamed + i).data(gui::RoutingTableModel::ColumnIdentifierRole).toString());
  }
  // The new columns are narrow and fixed like the others.
  auto* header = h.desktop().mainWindow().table()->horizontalHeader();
  EXPECT_EQ(gui::RoutingTableView::kInputColumnWidth, header->sectionSize(kNamed + 15));
  EXPECT_EQ(QHeaderView::Fixed, header->sectionResizeMode(kNamed + 15));
  EXPECT_EQ(QHeaderView::Interactive, header->sectionResizeMode(0));

  h.sync([&] { h.driver()->setSize(8, 2); });
  reportChange(h);
  ASSERT_TRUE(waitFor([&] { return m.columnCount() == kNamed + 8; }));
  EXPECT_EQ((std::vector<std::string>{"Output", "Input", "", "1", "2", "3", "4", "5", "6", "7", "8"}), headers());
}

TEST(MainWindow, RowsShowLabelsRoutingAndTheRadioMark) {
  GuiHarness h(sharedRouterSettings({{"Output Labels", {"Transmission", "Record"}}}));
  h.prepare = [](ScriptedDriver& d) {
    router(d, 4, 3);
    d.route(0, 2);
    d.route(1, -1);  // a routing outside the inputs
    d.route(2, 9);
  };
  h.desktop().start();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 3 && m.index(0, 1).data(Qt::EditRole).toInt() == 2; }));

  EXPECT_EQ("Transmission", m.index(0, 0).data().toString());
  EXPECT_EQ("Output 3", m.index(2, 0).data().toString());
  EXPECT_EQ("Input 3", m.index(0, 1).data().toString());
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    for (int input = 0; input < 4; ++input) {
      EXPECT_EQ(row == 0 && input == 2, m.index(row, kNamed + input).data(gui::RoutingTableModel::RadioRole).toBool());
    }
  }
  for (int row : {1, 2}) {
    EXPECT_EQ(-1, m.index(row, 1).data(Qt::EditRole).toInt());
    EXPECT_EQ(QString(), m.index(row, 1).data().toString());
  }
  EXPECT_FALSE(m.index(0, 2).data(Qt::DecorationRole).isValid());
}

TEST(MainWindow, StatusLineFollowsTheConnection) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 2, 2); };
  auto& window = h.desktop().mainWindow();
  EXPECT_EQ("Disconnected", window.statusText()->text());
  h.desktop().start();
  ASSERT_TRUE(waitFor([&] { return window.statusText()->text() == "Connected"; }));
  EXPECT_EQ(kStatusAvailableImage, window.statusImageName());
  EXPECT_FALSE(window.statusImage()->pixmap().isNull());

  h.sync([&] { h.driver()->setRouterConnected(false); });
  reportChange(h);
  ASSERT_TRUE(waitFor([&] { return window.statusText()->text() == "Disconnected"; }));
  EXPECT_EQ(kStatusUnavailableImage, window.statusImageName());
}

// Clicks the middle of a cell of the routing table.
void clickCell(gui::RoutingTableView* table, const QModelIndex& index) {
  table->scrollTo(index);
  const QRect rect = table->visualRect(index);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

TEST(MainWindow, ClickingARadioMarkOrChoosingInTheListSwitches) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 6, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4 && m.columnCount() == kNamed + 6; }));
  const auto switches = [&] {
    std::vector<std::pair<int, int>> out;
    h.sync([&] {
      std::lock_guard lock(h.driver()->mutex);
      out = h.driver()->switches;
    });
    return out;
  };

  clickCell(window.table(), m.index(3, kNamed + 4));
  h.settle();  // the switch is on the driver once the core has run what the click queued
  ASSERT_EQ(1u, switches().size());
  EXPECT_EQ((std::pair{3, 4}), switches()[0]);
  ASSERT_TRUE(waitFor([&] { return m.index(3, kNamed + 4).data(gui::RoutingTableModel::RadioRole).toBool(); }));
  EXPECT_FALSE(m.index(3, kNamed + 3).data(gui::RoutingTableModel::RadioRole).toBool());
  EXPECT_TRUE(waitFor([&] { return test::hasLineStartingWith(h.log, "Ziridoing (from table) output 4 to input 5 took "); }));

  // One click opens the row's list; choosing an entry switches to it.
  clickCell(window.table(), m.index(1, 1));
  QComboBox* combo = nullptr;
  ASSERT_TRUE(waitFor([&] {
    combo = window.table()->viewport()->findChild<QComboBox*>();
    return combo != nullptr;
  }));
  EXPECT_EQ(6, combo->count());
  EXPECT_EQ(1, combo->currentIndex());
  EXPECT_EQ("Input 6", combo->itemText(5));
  combo->setCurrentIndex(5);
  emit combo->activated(5);
  h.settle();
  ASSERT_EQ(2u, switches().size());
  EXPECT_EQ((std::pair{1, 5}), switches()[1]);
  EXPECT_TRUE(
      waitFor([&] { return test::hasLineStartingWith(h.log, "Ziridoing (from popup button) output 2 to input 6 took "); }));
}

TEST(MainWindow, ALockedRowShowsThePadlockAndItsAlertAndSwitchesNothing) {
  std::vector<bool> accesses(1024, true);
  accesses[2] = false;
  GuiHarness h(sharedRouterSettings({{"Output Accesses", accesses}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  EXPECT_TRUE(m.index(2, 2).data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage().pixelColor(8, 12).alpha() > 0);
  EXPECT_FALSE(m.index(1, 2).data(Qt::DecorationRole).isValid());

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    test::AlertAnswerer answerer("OK");
    if (attempt == 0) {
      clickCell(window.table(), m.index(2, kNamed + 3));
    } else {
      m.setData(m.index(2, 1), 1, Qt::EditRole);  // a choice in the row's list
    }
    ASSERT_TRUE(waitFor([&] { return answerer.answered(); }));
    EXPECT_EQ("Output Locked Error", answerer.title);
    EXPECT_EQ("Output Locked Error", answerer.text);
    EXPECT_EQ("The selected output is currently locked.\nPlease check the Preferences->Access to unlock it.",
              answerer.informativeText);
    EXPECT_EQ(QStringList{"OK"}, answerer.buttons);
  }
  h.settle();
  h.sync([&] {
    std::lock_guard lock(h.driver()->mutex);
    EXPECT_TRUE(h.driver()->switches.empty());
  });
}

TEST(MainWindow, ClickingThePadlockLocksAndUnlocksLikeTheAccessTab) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  const auto accessOf = [&](int output) { return h.stored()["Output Accesses"][output].get<bool>(); };

  clickCell(window.table(), m.index(1, 2));
  ASSERT_TRUE(waitFor([&] { return m.index(1, 2).data(Qt::DecorationRole).isValid(); }));
  EXPECT_FALSE(accessOf(1));
  EXPECT_TRUE(accessOf(0));
  clickCell(window.table(), m.index(1, 2));
  ASSERT_TRUE(waitFor([&] { return !m.index(1, 2).data(Qt::DecorationRole).isValid(); }));
  EXPECT_TRUE(accessOf(1));
}

TEST(MainWindow, FilterNarrowsOutputsAndInputsByNumberOrName) {
  GuiHarness h(sharedRouterSettings({{"Output Labels", {"Transmission", "Record", "Studio monitor"}},
                                     {"Input Labels", {"Camera 1", "Camera 2", "Graphics", "Studio clock"}}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 3); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  ASSERT_TRUE(waitFor([&] { return h.model().rowCount() == 3 && h.model().columnCount() == kNamed + 4; }));
  auto* table = window.table();
  const auto shown = [&] {
    std::string rows, columns;
    for (int r = 0; r < 3; ++r) rows += table->isRowHidden(r) ? '-' : 'R';
    for (int c = 0; c < 4; ++c) columns += table->isColumnHidden(kNamed + c) ? '-' : 'I';
    return rows + " " + columns;
  };
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"", "RRR IIII"},
      {"camera", "RRR II--"},      // inputs only: every output stays
      {"record", "-R- IIII"},      // an output only: every input stays
      {"studio", "--R ---I"},      // both
      {"3", "--R --I-"},           // a number names output 3 and input 3
      {"nothing like it", "RRR IIII"},
  };
  for (const auto& c : cases) {
    window.filterField()->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(c.shown, shown()) << c.text;
  }
  // The filter holds when the router changes size (a reset shows every row and column again).
  window.filterField()->setText("record");
  h.sync([&] { h.driver()->setSize(5, 4); });
  reportChange(h);
  ASSERT_TRUE(waitFor([&] { return h.model().rowCount() == 4 && h.model().columnCount() == kNamed + 5; }));
  EXPECT_TRUE(table->isRowHidden(0));
  EXPECT_FALSE(table->isRowHidden(1));
  EXPECT_TRUE(table->isRowHidden(3));
  EXPECT_TRUE(table->frozenView()->isRowHidden(3));
  // Ctrl+F goes to the field.
  window.activateWindow();
  window.filterAction()->trigger();
  EXPECT_TRUE(window.filterField()->hasFocus() || QApplication::focusWidget() == window.filterField());
}

TEST(MainWindow, UndoAndTheNoticeOfASwitchThatDidNotTake) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  h.sync([&] { h.controller().setSwitchCheckDelay(std::chrono::milliseconds(20)); });
  clickCell(window.table(), m.index(2, kNamed + 0));
  ASSERT_TRUE(waitFor([&] { return m.index(2, kNamed + 0).data(gui::RoutingTableModel::RadioRole).toBool(); }));
  window.undoAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return m.index(2, kNamed + 2).data(gui::RoutingTableModel::RadioRole).toBool(); }));

  h.driver()->refuseSwitches = true;
  clickCell(window.table(), m.index(1, kNamed + 3));
  ASSERT_TRUE(waitFor([&] {
    return window.statusBar()->currentMessage() == QStringLiteral("Output 2 did not take input 4: the router reports input 2");
  }));
}

// A router simulator on a free loopback port, with what it printed.
struct RouterSimProcess {
  RouterSimProcess(const std::string& router, std::vector<std::string> options)
      : address("127.0.0.1:" + std::to_string(test::freeLoopbackPort())) {
    std::vector<std::string> args{router, "--listen", address};
    args.insert(args.end(), options.begin(), options.end());
    process = std::make_unique<test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/router-sim", args, dir.path());
  }
  std::string address;
  test::TempDir dir;
  std::unique_ptr<test::ChildProcess> process;
};

// The window against a simulated Videohub: an output that the router reports locked by another
// client shows a padlock of its own that the operator cannot open, and a switch of it is refused
// with the REST API's words before anything is sent.
TEST(MainWindow, AVideohubsOwnLocksShowAndAreRefusedBeforeAnythingIsSent) {
  RouterSimProcess sim("videohub", {"--inputs", "8", "--outputs", "8", "--locked-outputs", "2"});
  ASSERT_TRUE(sim.process->waitForOut("listening on")) << sim.process->err();
  GuiHarness h(json{{"Connection Method", 4}, {"Videohub Static IP Address", sim.address}}, {},
               GuiHarness::NetworkDrivers::real);
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  const auto routed = [&](int row, int input) {
    return m.index(row, kNamed + input).data(gui::RoutingTableModel::RadioRole).toBool();
  };
  const auto message = [&] { return window.statusBar()->currentMessage().toStdString(); };
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 8 && m.columnCount() == kNamed + 8 && routed(7, 7); }, 20s));

  // The router's lock: its own padlock and words, only on its output, and the padlock stays shut.
  EXPECT_EQ("Locked at the router", m.index(2, 2).data(Qt::ToolTipRole).toString().toStdString());
  EXPECT_TRUE(m.index(2, 2).data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage().pixelColor(8, 12).alpha() > 0);
  EXPECT_FALSE(m.index(1, 2).data(Qt::DecorationRole).isValid());
  const std::string lockedText = "Output 3 is locked by another client of the router";
  const json accessesBefore = h.stored().value("Output Accesses", json());
  clickCell(window.table(), m.index(2, 2));
  ASSERT_TRUE(waitFor([&] { return message() == lockedText; }));
  h.settle();
  EXPECT_EQ(accessesBefore, h.stored().value("Output Accesses", json()));
  EXPECT_EQ("Locked at the router", m.index(2, 2).data(Qt::ToolTipRole).toString().toStdString());
  window.statusBar()->clearMessage();
  clickCell(window.table(), m.index(2, kNamed + 6));
  ASSERT_TRUE(waitFor([&] { return message() == lockedText; }));
  window.statusBar()->clearMessage();
  m.setData(m.index(2, 1), 5, Qt::EditRole);  // a choice in the row's list
  ASSERT_TRUE(waitFor([&] { return message() == lockedText; }));
  EXPECT_FALSE(m.index(2, 1).data(gui::RoutingTableModel::PendingRole).toBool());
  h.settle();
  // Nothing ever went to the router for its locked output.
  EXPECT_EQ(sim.process->out().find("ROUTING:\\n2 "), std::string::npos) << sim.process->out();
}

// Every driver whose router answers each switch, against its simulator: a switch shows pending
// until the router answers, and a refusal or silence is said on the status line while the row
// shows the router's input again.
TEST(MainWindow, ASwitchShowsPendingUntilTheRouterAnswersWhateverTheDriver) {
  enum class Router { videohub, kumo, line };
  // Each row: the router and its simulator's options, the output clicked to input 7, what the
  // status line then says, and the input the row shows after the answer (-1: none, the router
  // being lost).
  struct Case {
    Router router;
    std::vector<std::string> options;
    int row;
    const char* said;  // empty: nothing
    int shown;
    // Left unanswered: the pending mark is seen, with the row showing this input meanwhile
    // (the line-protocol driver shows the asked input at once); -1: answered at once.
    int shownWhilePending = -1;
    bool silenceBeforeTheClick = false;  // the router stops answering just before the click
    const char* simSays = "";            // a line the simulator prints about the switch
  };
  const std::vector<std::string> videohub{
      "--inputs", "8", "--outputs", "8", "--nak-outputs", "3", "--unanswered-outputs", "4"};
  const std::vector<std::string> eight{"--inputs", "8", "--outputs", "8"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), eight.begin(), eight.end());
    return more;
  };
  const std::vector<Case> cases = {
      {Router::videohub, videohub, 3, "The router refused the switch: output 4 was not switched to input 7", 3},
      {Router::videohub, videohub, 5, "", 6},
      {Router::videohub, videohub, 4, "The router did not answer: output 5 was not switched to input 7", 4, 4, false,
       "block left unanswered"},
      {Router::kumo, with({"--fail-writes"}), 3, "The router refused the switch: output 4 was not switched to input 7",
       3},
      {Router::kumo, eight, 5, "", 6},
      {Router::kumo, eight, 4, "The router did not answer: output 5 was not switched to input 7", -1, 4, true},
      // The line-protocol driver names neither a refusal nor silence: the generic words.
      {Router::line, with({"--fail-outputs", "3"}), 3,
       "The router did not take the switch: output 4 was not switched to input 7", 3},
      {Router::line, eight, 5, "", 6, -1, false, "routing 5 6"},
      {Router::line, with({"--fail-outputs", "4", "--fail-reply", "none"}), 4,
       "The router did not take the switch: output 5 was not switched to input 7", 4, 6},
  };

  std::unique_ptr<RouterSimProcess> sim;
  std::unique_ptr<GuiHarness> h;
  const Case* setUp = nullptr;  // the case whose router runs now
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.router == Router::videohub ? "Videohub"
                             : c.router == Router::kumo   ? "KUMO"
                                                          : "line") +
                 ", row " + std::to_string(c.row));
    if (!setUp || setUp->router != c.router || setUp->options != c.options) {
      h.reset();
      const char* name = c.router == Router::videohub ? "videohub" : c.router == Router::kumo ? "kumo" : "line";
      sim = std::make_unique<RouterSimProcess>(name, c.options);
      ASSERT_TRUE(sim->process->waitForOut("listening on")) << sim->process->err();
      json settings;
      if (c.router == Router::videohub) {
        settings = {{"Connection Method", 4}, {"Videohub Static IP Address", sim->address}};
      } else if (c.router == Router::kumo) {
        // No idle refresh: the router's silence meets the switch first.
        settings = {{"Connection Method", 3}, {"Kumo Name", sim->address}, {"Refresh Interval", 0}};
      } else {
        settings = {{"Connection Method", 1}, {"TCP Server Name", "Sim Line"}};
      }
      h = std::make_unique<GuiHarness>(settings, PreferenceSources{}, GuiHarness::NetworkDrivers::real);
      if (c.router == Router::line) {
        // The server as discovery reports it, before the window opens it.
        const auto port = static_cast<std::uint16_t>(std::stoi(sim->address.substr(sim->address.rfind(':') + 1)));
        h->sync([&] {
          const DiscoveredService service{"Sim Line", "_matrixswitcher._tcp", "local"};
          ResolveResult result;
          result.resolved = true;
          result.port = port;
          result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", port, 0}};
          h->desktop().core().delegate().serviceFound(service);
          h->desktop().core().delegate().serviceResolved(service, result);
        });
      }
      h->desktop().start();
      h->desktop().mainWindow().show();
      setUp = &c;
    }
    auto& window = h->desktop().mainWindow();
    auto& m = h->model();
    const auto routed = [&](int row, int input) {
      return m.index(row, kNamed + input).data(gui::RoutingTableModel::RadioRole).toBool();
    };
    const auto routedNowhere = [&](int row) {
      for (int input = 0; input < m.columnCount() - kNamed; ++input) {
        if (routed(row, input)) return false;
      }
      return true;
    };
    const auto pending = [&](int row, int column) {
      return m.index(row, column).data(gui::RoutingTableModel::PendingRole).toBool();
    };
    const auto message = [&] { return window.statusBar()->currentMessage().toStdString(); };
    ASSERT_TRUE(waitFor(
        [&] {
          return window.statusText()->text() == "Connected" && m.rowCount() == 8 && m.columnCount() == kNamed + 8 &&
                 routed(7, 7) && routed(c.row, c.row);
        },
        20s));
    if (c.silenceBeforeTheClick) {
      // Once the names are read too, nothing is asked of it until the click.
      ASSERT_TRUE(waitFor([&] {
        const auto driver = h->controller().matrixZiridoer();
        return driver && driver->outputLabelAtIndex(7).has_value() && driver->inputLabelAtIndex(7).has_value();
      }));
      std::dynamic_pointer_cast<KumoMatrixZiridoer>(h->controller().matrixZiridoer())->drain();
      sim->process->signal(SIGUSR1);
      ASSERT_TRUE(sim->process->waitForOut("silent"));
    }

    window.statusBar()->clearMessage();
    clickCell(window.table(), m.index(c.row, kNamed + 6));
    if (c.shownWhilePending >= 0) {
      // Unanswered so far: pending, in its cell and its row's list, the old input not.
      // (The line-protocol driver's own table shows the asked input after the mark, on its report.)
      ASSERT_TRUE(waitFor(
          [&] { return pending(c.row, kNamed + 6) && pending(c.row, 1) && routed(c.row, c.shownWhilePending); }));
      EXPECT_FALSE(pending(c.row, kNamed + c.row));
    }
    h->controller().waitForWindowSwitches();  // the answer, or the end of the wait for it
    h->settle();
    ASSERT_TRUE(waitFor(
        [&] {
          return (c.shown < 0 ? routedNowhere(c.row) : routed(c.row, c.shown)) && !pending(c.row, kNamed + 6) &&
                 !pending(c.row, 1);
        },
        10s));
    if (*c.said) {
      ASSERT_TRUE(waitFor([&] { return message() == c.said; })) << message();
    } else {
      h->settle();
      EXPECT_EQ("", message());
    }
    EXPECT_EQ(c.shown == 6, routed(c.row, 6));
    if (*c.simSays) {
      EXPECT_TRUE(sim->process->waitForOut(c.simSays)) << sim->process->out();
    }
  }
  h.reset();
}

TEST(MainWindow, PresetsMenuSavesRecallsAndDeletes) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  h.sync([&] { h.controller().savePreset("Morning"); });
  ASSERT_TRUE(waitFor([&] { return h.stored().contains("Presets"); }));
  h.sync([&] {
    h.driver()->route(3, 0);
    h.driver()->post();
  });
  ASSERT_TRUE(waitFor([&] { return m.index(3, kNamed + 0).data(gui::RoutingTableModel::RadioRole).toBool(); }));

  // The menus list the names when the Presets menu opens.
  auto* presets = qobject_cast<QMenu*>(window.recallPresetMenu()->parent());
  ASSERT_NE(nullptr, presets);
  emit presets->aboutToShow();
  ASSERT_EQ(1, window.recallPresetMenu()->actions().size());
  EXPECT_EQ("Morning", window.recallPresetMenu()->actions()[0]->text());
  window.recallPresetMenu()->actions()[0]->trigger();
  ASSERT_TRUE(waitFor([&] { return m.index(3, kNamed + 3).data(gui::RoutingTableModel::RadioRole).toBool(); }));
  ASSERT_TRUE(waitFor([&] { return window.statusBar()->currentMessage().startsWith("Recalled preset \"Morning\": 1 switched"); }));

  emit presets->aboutToShow();
  window.deletePresetMenu()->actions()[0]->trigger();
  ASSERT_TRUE(waitFor([&] { return h.stored()["Presets"].empty(); }));
  emit presets->aboutToShow();
  EXPECT_FALSE(window.recallPresetMenu()->isEnabled());
}

// The switches the scripted router has been asked for.
std::vector<std::pair<int, int>> switchesOf(GuiHarness& h) {
  std::vector<std::pair<int, int>> out;
  h.sync([&] {
    std::lock_guard lock(h.driver()->mutex);
    out = h.driver()->switches;
  });
  return out;
}

// The switches asked for once what the window queued has gone through the core (a switch
// reaches the driver on the core's loop without any timer): a switch that a fault keeps back
// fails the test at once instead of at the end of a wait.
std::vector<std::pair<int, int>> switchesSent(GuiHarness& h) {
  h.settle();
  return switchesOf(h);
}

json labels(const char* prefix, int count, std::map<int, std::string> named = {}) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back(named.contains(i) ? named[i] : std::string(prefix) + std::to_string(i + 1));
  return list;
}

void clickIn(QTableView* view, const QModelIndex& index) {
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
}

TEST(MainWindow, NamedColumnsStayInPlaceWhileTheMarksScrollSideways) {
  GuiHarness h(sharedRouterSettings({{"Output Labels", labels("Line ", 288, {{287, "Transmission"}})},
                                     {"Input Labels", labels("Source ", 288)}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 288, 288); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.resize(700, 420);
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 288 && m.columnCount() == kNamed + 288; }));
  auto* table = window.table();
  QTableView* frozen = table->frozenView();
  ASSERT_TRUE(waitFor([&] { return frozen->isVisible(); }));
  for (int c = 0; c < kNamed; ++c) EXPECT_FALSE(frozen->isColumnHidden(c));
  EXPECT_TRUE(frozen->isColumnHidden(kNamed));
  EXPECT_TRUE(frozen->isColumnHidden(kNamed + 287));
  const int namedWidth = table->columnWidth(0) + table->columnWidth(1) + table->columnWidth(2);
  EXPECT_GE(frozen->width(), namedWidth);
  EXPECT_EQ(table->horizontalHeader()->height(), frozen->horizontalHeader()->height());

  // Far right and far down: the named columns are where they were, on the rows beside them.
  table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
  table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum());
  QCoreApplication::processEvents();
  EXPECT_EQ(table->frameWidth(), frozen->x());
  const int y = table->viewport()->height() - 5;
  const QModelIndex label = frozen->indexAt(QPoint(5, y));
  const QModelIndex mark = table->indexAt(QPoint(frozen->width() + 5, y));
  EXPECT_EQ(0, label.column());
  EXPECT_EQ(287, label.row());
  EXPECT_EQ("Transmission", label.data().toString());
  EXPECT_EQ(label.row(), mark.row());
  EXPECT_GT(mark.column(), kNamed + 200);

  // Going to a mark that has scrolled left brings it out from under the named columns.
  table->scrollTo(m.index(287, kNamed + 0));
  QCoreApplication::processEvents();
  EXPECT_GE(table->visualRect(m.index(287, kNamed + 0)).left(), frozen->width() - 1);
  // Going to a named cell keeps the marks where they are.
  table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
  const int right = table->horizontalScrollBar()->value();
  table->scrollTo(m.index(3, 0));
  EXPECT_EQ(right, table->horizontalScrollBar()->value());
  EXPECT_EQ(table->verticalScrollBar()->value(), frozen->verticalScrollBar()->value());

  // The filter hides the same rows in both views.
  window.filterField()->setText("transmission");
  EXPECT_TRUE(frozen->isRowHidden(0));
  EXPECT_FALSE(frozen->isRowHidden(287));
  EXPECT_EQ(table->isRowHidden(5), frozen->isRowHidden(5));
  // Filtered and scrolled, each label stays beside its own marks.
  window.filterField()->setText("line 1");  // 1, 10 to 19, 100 to 199
  QCoreApplication::processEvents();
  for (double down : {0.0, 0.5, 1.0}) {
    table->verticalScrollBar()->setValue(static_cast<int>(table->verticalScrollBar()->maximum() * down));
    QCoreApplication::processEvents();
    EXPECT_EQ(table->verticalScrollBar()->value(), frozen->verticalScrollBar()->value()) << down;
    for (int y : {2, table->viewport()->height() / 2, table->viewport()->height() - 3}) {
      const int row = frozen->indexAt(QPoint(5, y)).row();
      EXPECT_EQ(row, table->indexAt(QPoint(frozen->width() + 5, y)).row()) << down << " " << y;
      EXPECT_TRUE(m.index(row, 0).data().toString().startsWith("Line 1")) << row;
    }
  }
  window.filterField()->clear();
  EXPECT_FALSE(frozen->isRowHidden(0));

  // The named columns are used where they are shown: the padlock and the row's list; a click
  // there gives the keyboard to the table.
  table->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  window.activateWindow();
  window.filterField()->setFocus();
  clickIn(frozen, m.index(1, 2));
  EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == table; }, 2s));
  ASSERT_TRUE(waitFor([&] { return m.index(1, 2).data(Qt::DecorationRole).isValid(); }));
  EXPECT_FALSE(h.stored()["Output Accesses"][1].get<bool>());
  clickIn(frozen, m.index(0, 1));
  QComboBox* combo = nullptr;
  ASSERT_TRUE(waitFor([&] { return (combo = frozen->viewport()->findChild<QComboBox*>()) != nullptr; }));
  EXPECT_EQ(288, combo->count());
  EXPECT_EQ(nullptr, table->viewport()->findChild<QComboBox*>());
  combo->setCurrentIndex(9);
  emit combo->activated(9);
  ASSERT_EQ(1u, switchesSent(h).size());
  EXPECT_EQ((std::pair{0, 9}), switchesOf(h)[0]);

  // Resizing a named column in the view that shows it moves the marks along.
  frozen->horizontalHeader()->resizeSection(0, 220);
  EXPECT_EQ(220, table->columnWidth(0));
  EXPECT_GE(frozen->width(), 220 + table->columnWidth(1) + table->columnWidth(2));
}

TEST(MainWindow, InputColumnsAreHeadedByTheirNumbersAndNamesTurnedUpright) {
  GuiHarness h(sharedRouterSettings({{"Input Labels", {"Camera 1", "A rather long name for the studio clock", "Input 3"}}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 3, 2); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.columnCount() == kNamed + 3; }));
  auto* header = window.table()->inputHeader();
  EXPECT_EQ("1  Camera 1", header->sectionText(kNamed + 0));
  EXPECT_EQ("2  A rather long name for the studio clock", header->sectionText(kNamed + 1));
  EXPECT_EQ("3", header->sectionText(kNamed + 2));  // the default label adds nothing
  // Tall enough for the long name, within the limit.
  const int tall = header->height();
  EXPECT_GT(tall, header->fontMetrics().horizontalAdvance("2  A rather long name") );
  EXPECT_LE(tall, gui::InputHeaderView::kMaxHeight);

  // Drawn upright: the ink of a named column runs down the header, that of a bare number does not.
  QCoreApplication::processEvents();
  const QImage image = header->grab().toImage();
  const auto inkHeight = [&](int column) {
    const int x0 = header->sectionViewportPosition(column);
    const QColor background = image.pixelColor(x0 + 2, 2);
    int top = -1, bottom = -1;
    for (int y = 0; y < image.height() - 2; ++y) {
      for (int x = x0 + 3; x < x0 + header->sectionSize(column) - 3; ++x) {
        const QColor c = image.pixelColor(x * image.width() / header->width(), y * image.height() / header->height());
        if (std::abs(c.lightness() - background.lightness()) > 60) {
          if (top < 0) top = y;
          bottom = y;
        }
      }
    }
    return top < 0 ? 0 : bottom - top;
  };
  EXPECT_GT(inkHeight(kNamed + 1), tall / 2);
  EXPECT_LT(inkHeight(kNamed + 2), 20);

  // A renamed input renames its column and the header grows to it.
  h.sync([&] {
    h.desktop().core().delegate().setInputLabel("Clock", 1);
    h.desktop().core().delegate().setInputLabel("A source with a name far longer than any other one", 2);
  });
  ASSERT_TRUE(waitFor([&] { return header->sectionText(kNamed + 2).endsWith("far longer than any other one"); }));
  EXPECT_EQ("2  Clock", header->sectionText(kNamed + 1));
  EXPECT_TRUE(waitFor([&] { return header->height() == gui::InputHeaderView::kMaxHeight; }, 2s)) << header->height();
}

TEST(MainWindow, QuickSwitchTakesAnOutputThenAnInputAndHonoursTheLocks) {
  std::vector<bool> accesses(4, true);
  accesses[3] = false;
  GuiHarness h(sharedRouterSettings({{"Output Labels", {"Transmission", "Record", "Studio monitor", "Spare"}},
                                     {"Input Labels", {"Camera 1", "Camera 2", "Graphics", "Studio clock", "Bars"}},
                                     {"Output Accesses", accesses}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 5, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  window.activateWindow();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  auto* field = window.quickSwitchField();

  // By number, from the keypad habit: digits typed in the table go to the field.
  window.table()->setFocus();
  QTest::keyClicks(window.table(), "3");
  EXPECT_EQ("3", field->text());
  ASSERT_TRUE(waitFor([&] { return field->hasFocus() || QApplication::focusWidget() == field; }));
  QTest::keyClicks(field, " 5");
  EXPECT_EQ("Enter: output 3 (Studio monitor) to input 5 (Bars)", window.quickSwitchHint()->text());
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(1u, switchesSent(h).size());
  EXPECT_EQ((std::pair{2, 4}), switchesOf(h)[0]);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(waitFor([&] { return test::hasLineStartingWith(h.log, "Ziridoing (from keyboard) output 3 to input 5 took "); }));

  // By name, after Ctrl+J from the filter field.
  window.filterField()->setFocus();
  QTest::keyClick(window.filterField(), Qt::Key_J, Qt::ControlModifier);
  ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == field; }, 2s));
  field->setText("record > graph");
  QTest::keyClick(field, Qt::Key_Enter);
  ASSERT_EQ(2u, switchesSent(h).size());
  EXPECT_EQ((std::pair{1, 2}), switchesOf(h)[1]);

  // Text that names no one switch stays, says why, and sends nothing.
  field->setText("camera 1");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ("camera 1", field->text());
  EXPECT_EQ("No output is named \"camera\"", window.quickSwitchHint()->text());
  field->setText("9 1");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ("There is no output 9: the router has 4", window.quickSwitchHint()->text());

  // A locked output: the window's alert, and no switch.
  field->setText("spare 1");
  EXPECT_EQ("Enter: output 4 (Spare) to input 1 (Camera 1) (locked)", window.quickSwitchHint()->text());
  test::AlertAnswerer answerer("OK");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return answerer.answered(); }));
  EXPECT_EQ("Output Locked Error", answerer.title);
  h.settle();
  EXPECT_EQ(2u, switchesOf(h).size());
}

TEST(MainWindow, TakeModeArmsAChoiceThatTakeSendsAndEscapeForgets) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 6, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  window.activateWindow();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  auto* table = window.table();
  EXPECT_FALSE(window.takeModeAction()->isChecked());
  EXPECT_FALSE(window.takeButton()->isVisible());

  window.takeModeAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return h.stored().value("Take Mode", false); }));
  ASSERT_TRUE(waitFor([&] { return window.takeButton()->isVisible(); }));
  EXPECT_TRUE(window.takeModeAction()->isChecked());
  EXPECT_FALSE(window.takeButton()->isEnabled());

  // A click arms: highlighted, nothing sent; Escape forgets it.
  clickCell(table, m.index(1, kNamed + 4));
  ASSERT_TRUE(waitFor([&] { return m.index(1, kNamed + 4).data(gui::RoutingTableModel::ArmedRole).toBool(); }));
  EXPECT_TRUE(m.index(1, 1).data(gui::RoutingTableModel::ArmedRole).toBool());
  EXPECT_FALSE(m.index(1, kNamed + 1).data(gui::RoutingTableModel::ArmedRole).toBool());
  EXPECT_FALSE(m.index(1, kNamed + 4).data(gui::RoutingTableModel::RadioRole).toBool());
  ASSERT_TRUE(waitFor([&] { return window.takeButton()->isEnabled(); }));
  EXPECT_EQ(QStringLiteral("Take 2 \u2190 5"), window.takeButton()->text());
  h.settle();
  EXPECT_TRUE(switchesOf(h).empty());
  table->setFocus();
  ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == table; }, 2s));
  QTest::keyClick(table, Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !m.index(1, kNamed + 4).data(gui::RoutingTableModel::ArmedRole).toBool(); }));
  EXPECT_FALSE(window.takeButton()->isEnabled());
  h.settle();
  EXPECT_TRUE(switchesOf(h).empty());

  // Enter sends the armed switch, with the line of the choice that armed it.
  clickCell(table, m.index(2, kNamed + 5));
  ASSERT_TRUE(waitFor([&] { return window.takeAction()->isEnabled(); }));
  table->setFocus();
  ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == table; }, 2s));
  QTest::keyClick(table, Qt::Key_Return);
  ASSERT_EQ(1u, switchesSent(h).size());
  EXPECT_EQ((std::pair{2, 5}), switchesOf(h)[0]);
  EXPECT_TRUE(waitFor([&] { return test::hasLineStartingWith(h.log, "Ziridoing (from table) output 3 to input 6 took "); }));
  ASSERT_TRUE(waitFor([&] { return !window.takeButton()->isEnabled(); }));

  // The Take button; a choice from the row's list arms too.
  m.setData(m.index(0, 1), 3, Qt::EditRole);
  ASSERT_TRUE(waitFor([&] { return window.takeButton()->isEnabled(); }));
  QTest::mouseClick(window.takeButton(), Qt::LeftButton);
  ASSERT_EQ(2u, switchesSent(h).size());
  EXPECT_EQ((std::pair{0, 3}), switchesOf(h)[1]);

  // Locked after it was armed: Take is refused with the window's alert.
  clickCell(table, m.index(3, kNamed + 0));
  ASSERT_TRUE(waitFor([&] { return window.takeAction()->isEnabled(); }));
  h.sync([&] { h.controller().setOutputLocked(3, true); });
  {
    test::AlertAnswerer answerer("OK");
    window.takeAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return answerer.answered(); }));
    EXPECT_EQ("Output Locked Error", answerer.title);
  }
  ASSERT_TRUE(waitFor([&] { return !window.takeAction()->isEnabled(); }));
  EXPECT_EQ(2u, switchesOf(h).size());

  // Turning take mode off forgets an armed switch and clicks switch at once again.
  clickCell(table, m.index(0, kNamed + 1));
  ASSERT_TRUE(waitFor([&] { return window.takeAction()->isEnabled(); }));
  window.takeModeAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return !window.takeButton()->isVisible(); }));
  EXPECT_FALSE(window.takeAction()->isEnabled());
  EXPECT_FALSE(h.stored()["Take Mode"].get<bool>());
  clickCell(table, m.index(0, kNamed + 2));
  ASSERT_EQ(3u, switchesSent(h).size());
  EXPECT_EQ((std::pair{0, 2}), switchesOf(h)[2]);
}

TEST(MainWindow, TakeModeFromTheSettingsFileAndAnArmedSwitchTheRouterOutgrows) {
  GuiHarness h(sharedRouterSettings({{"Take Mode", true}}));
  h.prepare = [](ScriptedDriver& d) { router(d, 6, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4 && window.takeModeAction()->isChecked(); }));
  clickCell(window.table(), m.index(3, kNamed + 5));
  ASSERT_TRUE(waitFor([&] { return window.takeAction()->isEnabled(); }));
  // The router shrinks under the armed switch: nothing is left to take.
  h.sync([&] { h.driver()->setSize(4, 2); });
  reportChange(h);
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 2; }));
  EXPECT_FALSE(window.takeAction()->isEnabled());
  h.sync([&] { EXPECT_FALSE(h.controller().take()); });
  EXPECT_TRUE(switchesOf(h).empty());
}

TEST(MainWindow, PresetsPanelListsSavesRecallsAndDeletes) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 4); };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  window.show();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 4; }));
  EXPECT_FALSE(window.presetsPanel()->isVisible());
  window.presetsPanel()->toggleViewAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return window.presetsPanel()->isVisible(); }));
  auto* list = window.presetsList();
  EXPECT_EQ(0, list->count());
  EXPECT_FALSE(window.recallPresetButton()->isEnabled());

  h.sync([&] { h.controller().savePreset("Evening"); });
  h.sync([&] { h.controller().savePreset("Morning"); });
  ASSERT_TRUE(waitFor([&] { return list->count() == 2; }));
  EXPECT_EQ("Evening", list->item(0)->text());
  h.sync([&] {
    h.driver()->route(2, 0);
    h.driver()->post();
  });
  ASSERT_TRUE(waitFor([&] { return m.index(2, kNamed + 0).data(gui::RoutingTableModel::RadioRole).toBool(); }));

  list->setCurrentRow(1);
  EXPECT_TRUE(window.recallPresetButton()->isEnabled());
  QTest::mouseClick(window.recallPresetButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return m.index(2, kNamed + 2).data(gui::RoutingTableModel::RadioRole).toBool(); }));
  ASSERT_TRUE(waitFor([&] { return window.statusBar()->currentMessage().startsWith("Recalled preset \"Morning\": 1 switched"); }));

  QTest::mouseClick(window.deletePresetButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return list->count() == 1; }));
  EXPECT_EQ("Evening", list->item(0)->text());
  EXPECT_FALSE(h.stored()["Presets"].contains("Morning"));
}

TEST(MainWindow, ChangingOnlyALabelReloadsWithoutADriverRefresh) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 4, 2); };
  h.desktop().start();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 2 && m.index(1, 1).data().toString() == "Input 2"; }));
  h.settle();
  int refreshes = 0;
  h.sync([&] { refreshes = h.driver()->refreshes; });
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  QSignalSpy resets(&m, &QAbstractItemModel::modelReset);

  h.sync([&] { h.desktop().core().delegate().setInputLabel("Camera 2", 1); });
  ASSERT_TRUE(waitFor([&] { return m.index(1, 1).data().toString() == "Camera 2"; }));
  EXPECT_EQ(QStringList({"Input 1", "Camera 2", "Input 3", "Input 4"}), m.popUpEntries());
  h.sync([&] { EXPECT_EQ(refreshes, h.driver()->refreshes.load()); });
  EXPECT_EQ(0, resets.count());
  EXPECT_GE(changed.count(), 1);
}

// One dataChanged range as rows and columns.
struct Range {
  int top, left, bottom, right;
  bool operator==(const Range&) const = default;
};
std::vector<Range> ranges(const QSignalSpy& spy) {
  std::vector<Range> out;
  for (const auto& args : spy) {
    const auto tl = args[0].value<QModelIndex>();
    const auto br = args[1].value<QModelIndex>();
    out.push_back({tl.row(), tl.column(), br.row(), br.column()});
  }
  return out;
}

TEST(MainWindow, ChangesAreBatchedIntoMergedRangesAndOnlyASizeChangeResets) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 1024, 1024); };
  h.desktop().start();
  auto& m = h.model();
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 1024 && m.columnCount() == kNamed + 1024; }));
  h.settle();
  ASSERT_TRUE(waitFor([&] { return m.shownSnapshot() == h.controller().snapshot(); }));

  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
  const int refreshesBefore = m.refreshCount();

  // A whole new routing, reported five times before the window gets a turn.
  h.sync([&] {
    for (int o = 0; o < 1024; ++o) h.driver()->route(o, 1023 - o);
    for (int i = 0; i < 5; ++i) h.controller().matrixChanged();
  });
  ASSERT_TRUE(waitFor([&] { return m.shownSnapshot() == h.controller().snapshot(); }));
  EXPECT_EQ(1, m.refreshCount() - refreshesBefore);
  EXPECT_EQ(0, resets.count());
  EXPECT_EQ((std::vector<Range>{{0, 1, 1023, kNamed + 1023}}), ranges(changed));

  // Rows 2 and 3 change together, row 7 apart: two ranges, each only as wide as its cells.
  changed.clear();
  h.sync([&] {
    h.driver()->route(2, 10);  // was 1021
    h.driver()->route(3, 11);  // was 1020
    h.driver()->route(7, 20);  // was 1016
    h.controller().matrixChanged();
  });
  ASSERT_TRUE(waitFor([&] { return m.shownSnapshot() == h.controller().snapshot(); }));
  EXPECT_EQ((std::vector<Range>{{2, 1, 3, kNamed + 1021}, {7, 1, 7, kNamed + 1016}}), ranges(changed));
  EXPECT_TRUE(m.index(2, kNamed + 10).data(gui::RoutingTableModel::RadioRole).toBool());
  EXPECT_FALSE(m.index(2, kNamed + 1021).data(gui::RoutingTableModel::RadioRole).toBool());

  // A lock changes only the padlock column of its row.
  changed.clear();
  std::vector<bool> accesses(1024, true);
  accesses[500] = false;
  h.sync([&] { h.desktop().core().settings().set(keys::kOutputAccesses, accesses); });
  ASSERT_TRUE(waitFor([&] { return m.index(500, 2).data(Qt::DecorationRole).isValid(); }));
  EXPECT_EQ((std::vector<Range>{{500, 2, 500, 2}}), ranges(changed));

  // A report with nothing new emits nothing.
  changed.clear();
  h.sync([&] { h.controller().matrixChanged(); });
  ASSERT_TRUE(waitFor([&] { return m.shownSnapshot() == h.controller().snapshot(); }));
  EXPECT_TRUE(changed.empty());

  // Only a change of size resets.
  h.sync([&] {
    h.driver()->setSize(1024, 1000);
    h.controller().matrixChanged();
  });
  ASSERT_TRUE(waitFor([&] { return m.rowCount() == 1000; }));
  EXPECT_EQ(1, resets.count());
}

TEST(MainWindow, RefreshCommandAsksTheRouterAgain) {
  GuiHarness h(sharedRouterSettings());
  h.prepare = [](ScriptedDriver& d) { router(d, 2, 2); };
  h.desktop().start();
  ASSERT_TRUE(waitFor([&] { return h.model().rowCount() == 2; }));
  h.settle();
  int before = 0;
  h.sync([&] { before = h.driver()->refreshes; });
  h.desktop().mainWindow().refreshAction()->trigger();
  bool refreshed = false;
  ASSERT_TRUE(waitFor([&] {
    h.sync([&] { refreshed = h.driver()->refreshes == before + 1; });
    return refreshed;
  }));
  auto& window = h.desktop().mainWindow();
  EXPECT_FALSE(window.refreshAction()->shortcuts().isEmpty());
  EXPECT_EQ(QKeySequence::keyBindings(QKeySequence::Quit), window.quitAction()->shortcuts());
  EXPECT_TRUE(window.preferencesAction()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Comma)));
}

TEST(Alerts, WebServerFailureAlertOffersTryAgainAndCancelAndAnswersTheChoice) {
  gui::QtAlertPresenter presenter;
  const Alert alert{"Could not start the web server",
                    "Tessaray Zirido could not start the web server on port 2028 because it is invalid or already "
                    "being used by another service. You should either stop the service that is using it or configure "
                    "a different port number in the preferences.",
                    {"Try again", "Cancel"},
                    true};
  for (const char* choice : {"Try again", "Cancel"}) {
    SCOPED_TRACE(choice);
    test::AlertAnswerer answerer(choice);
    std::atomic<int> answer{-2};
    // From another thread, as the core's main loop asks.
    std::thread asker([&] { answer = presenter.runModal(alert); });
    ASSERT_TRUE(waitFor([&] { return answer != -2; }));
    asker.join();
    EXPECT_EQ(std::string(choice) == "Try again" ? 0 : 1, answer.load());
    EXPECT_EQ("Could not start the web server", answerer.text);
    EXPECT_EQ(QString::fromStdString(alert.text), answerer.informativeText);
    EXPECT_EQ(QStringList({"Try again", "Cancel"}), answerer.buttons);
    EXPECT_EQ("Try again", answerer.defaultButton);
    EXPECT_EQ(QMessageBox::Critical, answerer.icon);
  }
}

TEST(Alerts, AnAlertTheWindowWillNeverShowIsAnsweredWithItsLastButton) {
  gui::QtAlertPresenter presenter;
  std::atomic<int> answer{-2};
  // The Qt loop does not run here, as after Quit: only shutdown() can release the asker.
  std::thread asker([&] { answer = presenter.runModal({"Title", "Text", {"Try again", "Cancel"}, true}); });
  while (presenter.waiting() == 0) std::this_thread::yield();
  presenter.shutdown();
  asker.join();
  EXPECT_EQ(1, answer.load());
  // Later ones are answered at once.
  std::thread([&] { answer = presenter.runModal({"Output Locked Error", "Text", {"OK"}, false}); }).join();
  EXPECT_EQ(0, answer.load());
  // The queued box never opens once the loop runs again.
  QCoreApplication::processEvents();
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
}

TEST(Images, TheProgramDrawsItsOwnImagesAtAnyScale) {
  for (const char* name : {kStatusAvailableImage, kStatusUnavailableImage, kLockedIconImage}) {
    SCOPED_TRACE(name);
    const QIcon icon = gui::imageNamed(name);
    ASSERT_FALSE(icon.isNull());
    for (qreal ratio : {1.0, 2.0}) {
      const QPixmap pixmap = icon.pixmap(QSize(16, 16), ratio);
      EXPECT_EQ(QSize(16, 16) * ratio, pixmap.size());
      EXPECT_EQ(ratio, pixmap.devicePixelRatio());
      const QImage image = pixmap.toImage();
      EXPECT_GT(image.pixelColor(image.width() / 2, image.height() * 2 / 3).alpha(), 0);
      EXPECT_EQ(0, image.pixelColor(0, 0).alpha());
    }
  }
  EXPECT_TRUE(gui::imageNamed("NoSuchImage").isNull());
}

}  // namespace
}  // namespace zirido
