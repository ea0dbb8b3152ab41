/*
 * Tests MainWindowController through a Harness that writes the settings to a temporary file and
 * builds a CoreApplication on a LoopThread. For every connection method but the serial plug-in, it
 * registers a factory handing out ScriptedDriver instances that the test can prepare and inspect.
 * The tests cover the delayed first opening, unknown or missing methods and when "Connected" is
 * shown. They also cover columns and cells, switches from the table, keyboard, output objects and
 * presets, locks and undo, back-off and reopening after a lost link, and idle refreshes off the
 * main loop. State the loop owns is read through sync or waitUntil, which run the check on the
 * loop thread.
 */
#include "app/core/MainWindowController.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <utility>

#include "app/core/CoreApplication.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedDriver;

// The core on a main loop of its own, with scripted drivers for the network methods 1 to 4.
class Harness {
 public:
  // The factories replace the application's drivers for network methods; prepare runs on each new
  // driver before the controller gets it, and created keeps every driver alive and visible to the
  // test. The plug-in folder points at an empty path inside the temporary folder, and openDelay
  // defaults to zero so the opening follows start at once.
  explicit Harness(const json& settings, std::chrono::milliseconds openDelay = 0ms) {
    ConsoleLog::setEchoToStderr(false);
    std::ofstream(dir.path() / "settings.json") << settings.dump();
    app = std::make_unique<CoreApplication>(loopThread.loop, dir.path() / "settings.json", view, alerts, center);
    for (const auto& row : kConnectionMethods) {
      if (row.method == ConnectionMethod::serialPlugin) continue;
      app->registry().add(row.method, [this](const DriverContext& context) {
        auto driver = std::make_shared<ScriptedDriver>(context.center);
        if (prepare) prepare(*driver);
        created.push_back(driver);
        return driver;
      });
    }
    app->controller().setPluginFolder(dir.path() / "Plugins");
    app->controller().setOpenDelay(openDelay);
  }
  // The application is destroyed before echo is turned back on, so its closing lines stay off
  // stderr; being declared last it would in any case go before the loop thread, view and center it
  // uses.
  ~Harness() {
    app.reset();
    ConsoleLog::setEchoToStderr(true);
  }

  void start() { app->start(); }
  MainWindowController& controller() { return app->controller(); }
  void sync(const std::function<void()>& fn) { loopThread.sync(fn); }
  void drain() { loopThread.drain(); }
  bool waitUntil(const std::function<bool()>& done) { return loopThread.waitUntil(done); }
  // Empty when no driver is open or the controller holds a driver of another type.
  std::shared_ptr<ScriptedDriver> current() {
    return std::dynamic_pointer_cast<ScriptedDriver>(controller().matrixZiridoer());
  }
  // Column ids are copied on the loop, which is the thread that writes view.columns.
  std::vector<std::string> columnIds() {
    std::vector<std::string> ids;
    sync([&] {
      for (const auto& c : view.columns) ids.push_back(c.identifier);
    });
    return ids;
  }

  // Declaration order sets lifetimes: the capture and temporary folder outlive everything after
  // them, and loopThread outlives app, which is destroyed first.
  ConsoleLog::Capture log;
  test::TempDir dir;
  NotificationCenter center;
  test::RecordingView view;
  test::RecordingAlerts alerts;
  std::function<void(ScriptedDriver&)> prepare;
  std::vector<std::shared_ptr<ScriptedDriver>> created;  // touched on the loop only
  test::LoopThread loopThread;
  std::unique_ptr<CoreApplication> app;
};

// Size and connected flag take effect at the driver's next report, its refresh or post.
void routerOf(ScriptedDriver& d, int inputs, int outputs) {
  d.setSize(inputs, outputs);
  d.setRouterConnected(true);
}

// With a 300 ms delay, no driver may exist at 100 ms; afterwards exactly one is created, opened
// with the server name and refreshed once, and the status ends as "Connected" with the available
// image.
TEST(MainWindowController, NothingIsOpenedBeforeTheDelayThenTheMethodOpensOnce) {
  Harness h(json{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}}, 300ms);
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 4, 2); };
  h.start();
  std::this_thread::sleep_for(100ms);
  // Starting at 1 makes the expectation fail if the sync never wrote the count.
  std::size_t early = 1;
  h.sync([&] { early = h.created.size(); });
  EXPECT_EQ(0u, early);
  ASSERT_TRUE(h.waitUntil([&] { return h.created.size() == 1 && h.controller().connectionMethod() == 1; }));
  // Another 100 ms must bring no second driver or refresh: the opening is not repeated.
  std::this_thread::sleep_for(100ms);
  h.sync([&] {
    ASSERT_EQ(1u, h.created.size());
    EXPECT_EQ(std::vector<std::string>{"studio-b"}, h.created[0]->opened);
    EXPECT_EQ(1, h.created[0]->refreshes.load());
    EXPECT_EQ(std::make_pair(std::string("Connected"), std::string(kStatusAvailableImage)), h.view.statuses.back());
  });
}

TEST(MainWindowController, AMissingPlugInLeavesNoDriverAnEmptyTableAndTheNamedColumns) {
  // The plug-in folder is empty, so the named plug-in cannot be found.
  Harness h(json{{"Connection Method", 0}, {"Matrix Type Name", "Nope 8x8"}});
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() == 0; }));
  EXPECT_TRUE(h.log.contains("Cannot find plugin named 'Nope 8x8'"));
  EXPECT_EQ(nullptr, h.controller().matrixZiridoer());
  EXPECT_EQ(0, h.controller().numberOfRowsInTableView());
  // With no router, only the three fixed columns remain.
  EXPECT_EQ((std::vector<std::string>{"outputLabel", "inputPopUpButton", "locked"}), h.columnIds());
  h.sync([&] { EXPECT_EQ("Disconnected", h.view.statuses.back().first); });
}

TEST(MainWindowController, MethodsWithoutADriverOrWithoutAValueOpenNothing) {
  const std::string kStarted = "********** TESSARAY ZIRIDO STARTED";
  struct Case {
    json settings;
    std::vector<std::string> lines;  // the start of each console line expected, in order
  };
  // Method 7 is unknown, and the string "1" has the wrong type, so it reads as 0, the plug-in
  // method with no plug-in named; each case lists the start of every console line in order.
  const Case cases[] = {
      {{{"Connection Method", 7}}, {kStarted, "Connection method 7 is not known; no router is opened"}},
      // A wrong type reads 0: the plug-in method, with no plug-in named.
      {{{"Connection Method", "1"}}, {kStarted, "Cannot find plugin named ''", "No router is configured yet."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Harness h(c.settings);
    h.start();
    // The controller's method leaves -1 once the opening attempt has run, whatever its outcome.
    ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() != -1; }));
    h.sync([&] { EXPECT_TRUE(h.created.empty()); });
    EXPECT_EQ(nullptr, h.controller().matrixZiridoer());
    const auto lines = h.log.lines();
    // The count must match exactly, so no other line may be logged.
    ASSERT_EQ(c.lines.size(), lines.size()) << (lines.empty() ? "" : lines[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
  }
  // A method whose driver is not part of this build says so once.
  Harness h(json{{"Connection Method", 2}});
  h.app->registry().add(ConnectionMethod::videohubByName, nullptr);
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() == 2; }));
  EXPECT_EQ(1u, h.log.count("Connection method 2 (Videohub by name) is not available in this build; no router is opened"));
  EXPECT_EQ(nullptr, h.controller().matrixZiridoer());
}

TEST(MainWindowController, StaticAddressMethodOpensByAddressAndLeavesTheStatusToTheDriver) {
  // Method 4 opens by address: the driver records an "ip:" name, is not refreshed and sets no
  // status until it reports.
  Harness h(json{{"Connection Method", 4}, {"Videohub Static IP Address", "127.0.0.1:9990"}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 4, 2); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() == 4; }));
  h.sync([&] {
    EXPECT_EQ(std::vector<std::string>{"ip:127.0.0.1:9990"}, h.created.at(0)->opened);
    EXPECT_EQ(0, h.created[0]->refreshes.load());
    EXPECT_TRUE(h.view.statuses.empty());
  });
  // The report is posted from the test thread, as a driver's own thread would.
  h.current()->post();  // the driver's first report sets the status
  ASSERT_TRUE(h.waitUntil([&] { return !h.view.statuses.empty(); }));
  h.sync([&] { EXPECT_EQ("Connected", h.view.statuses.back().first); });
  // The router has two outputs, so the table has two rows.
  EXPECT_EQ(2, h.controller().numberOfRowsInTableView());
}

// "Connected" is a promise to whoever acts on it (a script, a REST client reading the status
// line): the router's outputs are there to be switched by then, whichever way it was opened.
TEST(MainWindowController, TheRoutersOutputsAreThereWhenItIsShownConnected) {
  // Both opening paths, by server name and by static address, are checked.
  const json byName{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}};
  const json byAddress{{"Connection Method", 4}, {"Videohub Static IP Address", "127.0.0.1:9990"}};
  for (const json& settings : {byName, byAddress}) {
    SCOPED_TRACE(settings.dump());
    Harness h(settings);
    h.prepare = [](ScriptedDriver& d) { routerOf(d, 4, 3); };
    std::vector<std::size_t> outputsWhenConnected;
    // onStatus runs on the loop at the moment each status is set, so it records the output count
    // the controller holds right then.
    h.view.onStatus = [&](const std::string& text) {
      if (text == "Connected") outputsWhenConnected.push_back(h.controller().outputs()->size());
    };
    h.start();
    ASSERT_TRUE(h.waitUntil([&] { return !h.created.empty(); }));
    h.current()->post();  // the driver's first report
    ASSERT_TRUE(h.waitUntil([&] { return !outputsWhenConnected.empty(); }));
    h.sync([&] {
      // Every "Connected" that was shown saw all three outputs.
      for (const std::size_t n : outputsWhenConnected) EXPECT_EQ(n, 3u);
    });
  }
}

// A driver that reports while its port opens, as a plug-in does with its first refresh.
class ReportsWhileOpening : public ScriptedDriver {
 public:
  using ScriptedDriver::ScriptedDriver;
  // The port's opening posts a report before the controller's own refresh of the opening; with
  // connectedOnceOpen false the port opens while the router reads as not connected.
  bool openPort(const std::string& name) override {
    const bool opened = ScriptedDriver::openPort(name);
    setRouterConnected(opened && connectedOnceOpen);
    post();
    return opened;
  }
  // beforeRefresh runs before the base refresh, so it sees the statuses shown up to that refresh's
  // report.
  void refresh() override {
    if (beforeRefresh) beforeRefresh();
    ScriptedDriver::refresh();
  }
  bool connectedOnceOpen = true;
  std::function<void()> beforeRefresh;
};

// The status waits for the opening's own refresh, whatever the driver reports before it: a
// client that switches on seeing "Connected" would otherwise race that refresh, whose report
// could overwrite the switch's failure. It is the router's report, not the port's opening.
TEST(MainWindowController, TheStatusIsShownAfterTheOpeningsRefreshAndIsTheRoutersReport) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "the router answers" : "the port opens, the router is silent");
    Harness h(json{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}});
    std::vector<std::string> shownBeforeRefresh;
    bool refreshed = false;
    // This factory replaces the harness's one for the sharedRouter method the settings select.
    h.app->registry().add(ConnectionMethod::sharedRouter, [&](const DriverContext& context) {
      auto driver = std::make_shared<ReportsWhileOpening>(context.center);
      routerOf(*driver, 4, 2);
      driver->connectedOnceOpen = connected;
      driver->beforeRefresh = [&] {
        // std::exchange returns the old value, so only the first refresh copies the statuses shown
        // before it.
        if (std::exchange(refreshed, true)) return;
        for (const auto& status : h.view.statuses) shownBeforeRefresh.push_back(status.first);
      };
      h.created.push_back(driver);
      return driver;
    });
    h.start();
    ASSERT_TRUE(h.waitUntil([&] { return refreshed && !h.view.statuses.empty(); }));
    h.sync([&] {
      // Nothing may be shown before the opening's refresh, even though the driver posted while
      // opening.
      EXPECT_EQ(std::vector<std::string>{}, shownBeforeRefresh);
      // The final status follows the router's connected flag, not the port's successful opening.
      EXPECT_EQ(connected ? "Connected" : "Disconnected", h.view.statuses.back().first);
    });
  }
}

// Columns are the three fixed ones plus one per input: 8 inputs give 11, 16 give 19 and 0 give 3.
TEST(MainWindowController, InputColumnsFollowTheRouterAsItGrowsAndShrinks) {
  Harness h(json{{"Connection Method", 1}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 8, 2); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.view.columns.size() == 11; }));
  auto driver = h.current();
  driver->setSize(16, 2);
  driver->post();
  ASSERT_TRUE(h.waitUntil([&] { return h.view.columns.size() == 19; }));
  h.sync([&] {
    for (int i = 8; i < 16; ++i) {
      // Input i has identifier i and 1-based title i + 1 at position i + 3; input 8, for example,
      // is column 11, titled "9".
      EXPECT_EQ((TableColumn{std::to_string(i), std::to_string(i + 1)}), h.view.columns[static_cast<std::size_t>(i + 3)]);
    }
  });
  driver->setSize(8, 2);
  driver->post();
  ASSERT_TRUE(h.waitUntil([&] { return h.view.columns.size() == 11; }));
  // After shrinking back to 8 inputs the last column is input 7.
  EXPECT_EQ("7", h.columnIds().back());
  driver->setSize(0, 0);
  driver->post();
  ASSERT_TRUE(h.waitUntil([&] { return h.view.columns.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"outputLabel", "inputPopUpButton", "locked"}), h.columnIds());
}

TEST(MainWindowController, CellsShowLabelsRoutingAndLocks) {
  // Three stored locks and labels for a router of four outputs, so output 3 lies past both lists.
  Harness h(json{{"Connection Method", 1},
             {"Output Accesses", {true, true, false}},
             {"Output Labels", {"Program", "Output 2", "Preview"}}});
  h.prepare = [](ScriptedDriver& d) {
    routerOf(d, 4, 4);
    d.route(0, 2);
    // Output 1 reports no routing and output 3 an input beyond the router's four.
    d.route(1, -1);
    d.route(3, 17);
  };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 4; }));
  auto& c = h.controller();
  EXPECT_EQ(CellValue(std::string("Program")), c.objectValue("outputLabel", 0));
  EXPECT_EQ(CellValue(std::string("Output 2")), c.objectValue("outputLabel", 1));
  EXPECT_EQ(CellValue(std::string("Output 4")), c.objectValue("outputLabel", 3));  // past the stored list
  // Output 0 is on input 2, so the pop-up selects 2 and column "2" is marked.
  EXPECT_EQ(CellValue(std::int32_t{2}), c.objectValue("inputPopUpButton", 0));
  EXPECT_EQ(CellValue(true), c.objectValue("2", 0));
  EXPECT_EQ(CellValue(false), c.objectValue("1", 0));
  // No routing reported: no mark in any column, no pop-up entry selected.
  EXPECT_EQ(CellValue(std::int32_t{-1}), c.objectValue("inputPopUpButton", 1));
  // Output 3's input 17 has no column, so no column is marked for it either.
  for (const char* col : {"0", "1", "2", "3"}) {
    EXPECT_EQ(CellValue(false), c.objectValue(col, 1));
    EXPECT_EQ(CellValue(false), c.objectValue(col, 3));
  }
  EXPECT_EQ(CellValue(ImageName{kLockedIconImage}), c.objectValue("locked", 2));
  EXPECT_EQ(CellValue(std::monostate{}), c.objectValue("locked", 1));
  // Output 3 lies past the three stored locks and reads as unlocked.
  EXPECT_EQ(CellValue(std::monostate{}), c.objectValue("locked", 3));  // past the stored locks: unlocked
  // Out of range from the view: nothing, never a crash.
  EXPECT_EQ(CellValue(std::monostate{}), c.objectValue("outputLabel", 4));
  // Row 4 past the four outputs and row -1 give an empty cell; an unknown column gives false.
  EXPECT_EQ(CellValue(std::monostate{}), c.objectValue("0", -1));
  EXPECT_EQ(CellValue(false), c.objectValue("bogus", 0));
  h.sync([&] {
    EXPECT_EQ((std::vector<std::string>{"Input 1", "Input 2", "Input 3", "Input 4"}), h.view.popUpEntries);
    EXPECT_TRUE(c.checkIfOutputIsUnlockedAtIndex(0));
    EXPECT_FALSE(c.checkIfOutputIsUnlockedAtIndex(2));
    EXPECT_TRUE(c.checkIfOutputIsUnlockedAtIndex(3));
    // An index far past the locks reads as unlocked.
    EXPECT_TRUE(c.checkIfOutputIsUnlockedAtIndex(UINT32_MAX));
  });
}

TEST(MainWindowController, SwitchesFromTheTableAreTimedAndLockedOutputsRefuse) {
  // Output 2 is locked through the stored accesses.
  Harness h(json{{"Connection Method", 1}, {"Output Accesses", {true, true, false}}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 8, 4); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 4; }));
  auto driver = h.current();
  h.log.clear();
  h.sync([&] {
    // The pop-up value and the column id are 0-based inputs, so these switch output 1 to input 4
    // and output 3 to input 6, logged 1-based with a time of six decimals.
    h.controller().setObjectValue(std::int32_t{4}, "inputPopUpButton", 1);
    h.controller().setObjectValue(true, "6", 3);
  });
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 4}, {3, 6}}), driver->switches);
  const auto lines = h.log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Ziridoing \(from popup button\) output 2 to input 5 took \d+\.\d{6}s)")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Ziridoing \(from table\) output 4 to input 7 took \d+\.\d{6}s)")));

  // Locked output 2 (row 2): an alert, nothing switched, by either control.
  h.sync([&] {
    // Row 2 is locked, so both controls raise an alert each and send nothing.
    h.controller().setObjectValue(std::int32_t{1}, "inputPopUpButton", 2);
    h.controller().setObjectValue(true, "3", 2);
  });
  EXPECT_EQ(2u, driver->switches.size());
  h.sync([&] {
    ASSERT_EQ(2u, h.alerts.shown.size());
    EXPECT_EQ("Output Locked Error", h.alerts.shown[0].title);
    EXPECT_EQ("The selected output is currently locked.\nPlease check the Preferences->Access to unlock it.",
              h.alerts.shown[0].text);
    EXPECT_EQ(std::vector<std::string>{"OK"}, h.alerts.shown[0].buttons);
  });
  // The lock is tested before the choice: a locked row refuses even an input it does not have.
  h.log.clear();
  // Input 99 does not exist, yet only the lock alert appears and nothing is logged, so the lock is
  // checked first.
  h.sync([&] { h.controller().setObjectValue(std::int32_t{99}, "inputPopUpButton", 2); });
  h.sync([&] { EXPECT_EQ(3u, h.alerts.shown.size()); });
  EXPECT_TRUE(h.log.lines().empty());
  // The same output through its output object (REST, scripts) is switched all the same.
  auto outputs = h.controller().outputs();
  (*outputs)[2]->setInput(2);
  // setInput takes a 1-based input, sent as 0-based 1, and the output object switches locked
  // output 2 despite the window's lock.
  EXPECT_EQ(std::make_pair(2, 1), driver->switches.back());

  // Rows, columns and inputs outside the router are refused with a line, not sent.
  h.log.clear();
  h.sync([&] {
    // Row 4 past four outputs, input -1, input 8 past inputs 0 to 7, column "8" and a bool on the
    // label column: each logs a line and sends no switch.
    h.controller().setObjectValue(std::int32_t{0}, "inputPopUpButton", 4);
    h.controller().setObjectValue(std::int32_t{0}, "inputPopUpButton", -1);
    h.controller().setObjectValue(std::int32_t{8}, "inputPopUpButton", 0);
    h.controller().setObjectValue(true, "8", 0);
    h.controller().setObjectValue(true, "outputLabel", 0);
  });
  EXPECT_EQ(3u, driver->switches.size());
  EXPECT_EQ(5u, h.log.lines().size());
}

// A settings change that goes through the output objects (a leftover serial address differs
// from the network driver's) keeps what they report equal to the router's routing.
TEST(MainWindowController, RebuiltOutputObjectsReportTheRoutersRouting) {
  // Method 2 with a stored serial address of 3, which the network driver's own address differs
  // from.
  Harness h(json{{"Connection Method", 2}, {"Serial Address", 3}});
  h.prepare = [](ScriptedDriver& d) {
    routerOf(d, 8, 4);
    // Output o starts on input 7 - o, and refreshes report nothing, so only a rebuild through the
    // output objects can learn the routing changes below.
    for (int o = 0; o < 4; ++o) d.route(o, 7 - o);
    d.postOnRefresh = false;  // as a Videohub whose refresh is already under way
  };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 4; }));
  // The router's table moves on without a report; the objects must follow it when they are
  // gone through, not keep or invent an input.
  h.sync([&] {
    // The routing changes to o on o without any report.
    for (int o = 0; o < 4; ++o) h.current()->route(o, o);
  });
  // This label change is what makes the controller go through the output objects.
  h.app->settings().set("Input Labels", json::array({"Camera 1"}));
  // The change took the driver's address with it: the output objects were gone through.
  ASSERT_TRUE(h.waitUntil([&] { return h.current() && h.current()->address() == 3; }));
  // An empty sync lets the rebuild's queued work finish before outputs are read.
  h.sync([] {});
  const auto outputs = h.controller().outputs();
  ASSERT_EQ(4u, outputs->size());
  // Output objects answer 1-based, so routing o reads as o + 1.
  for (int o = 0; o < 4; ++o) EXPECT_EQ(o + 1, (*outputs)[o]->input()) << o;
}

// The window never switches silently into the void: a lost router or a switch the driver
// reports as failed is told to the operator.
TEST(MainWindowController, SwitchesThatDoNotReachTheRouterAreToldToTheOperator) {
  // A disconnected router refuses the switch with a log line and an alert before anything is sent;
  // a connected router whose switch fails gets it sent, a failure line and a second alert.
  Harness h(json{{"Connection Method", 1}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 8, 4); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 4; }));
  auto driver = h.current();
  ASSERT_TRUE(driver);

  driver->setRouterConnected(false);
  h.log.clear();
  h.sync([&] { h.controller().setObjectValue(std::int32_t{4}, "inputPopUpButton", 1); });
  EXPECT_TRUE(driver->switches.empty());
  EXPECT_EQ(std::vector<std::string>{"Not switching output 2 to input 5: the router is not connected"}, h.log.lines());

  driver->setRouterConnected(true);
  driver->switchResult = false;
  h.log.clear();
  h.sync([&] { h.controller().setObjectValue(true, "6", 3); });
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 6}}), driver->switches);
  // Of the two lines after the failed switch, the second is the failure.
  ASSERT_EQ(2u, h.log.lines().size());
  EXPECT_EQ("Switching output 4 to input 7 failed", h.log.lines()[1]);
  h.sync([&] {
    ASSERT_EQ(2u, h.alerts.shown.size());
    EXPECT_EQ("Router Not Connected", h.alerts.shown[0].title);
    EXPECT_EQ("Switch Failed", h.alerts.shown[1].title);
    EXPECT_EQ("The router did not take the switch of output 4 to input 7.", h.alerts.shown[1].text);
  });
}

// A label change only reloads the pop-up entries, with no refresh; an address change sets the
// address on the same driver and refreshes once, without closing it.
TEST(MainWindowController, LabelChangesReloadWithoutRefreshAndAddressChangesRefreshWithoutReopening) {
  Harness h(json{{"Connection Method", 1}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 2, 2); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 2; }));
  auto driver = h.current();
  const int refreshesBefore = driver->refreshes;
  h.sync([&] { h.app->delegate().setInputLabel("Camera 1", 0); });
  ASSERT_TRUE(h.waitUntil([&] { return h.view.popUpEntries.size() == 2 && h.view.popUpEntries[0] == "Camera 1"; }));
  EXPECT_EQ(refreshesBefore, driver->refreshes.load());

  h.sync([&] { h.app->settings().set(keys::kSerialAddress, 9); });
  ASSERT_TRUE(h.waitUntil([&] { return driver->address() == 9; }));
  ASSERT_TRUE(h.waitUntil([&] { return driver->refreshes == refreshesBefore + 1; }));
  EXPECT_EQ(driver, h.current());
  EXPECT_EQ(0, driver->closes.load());

  // Negative and huge addresses reach the driver as the nearest 32-bit value, never wrapped.
  for (const auto& step : std::vector<std::pair<json, std::int32_t>>{
           {json(-5), -5}, {json(99999999999), INT32_MAX}, {json(-99999999999), INT32_MIN}}) {
    // Traced: -5 passes unchanged, 99999999999 becomes INT32_MAX and -99999999999 becomes
    // INT32_MIN.
    const json& written = step.first;
    const std::int32_t expected = step.second;
    h.sync([&] { h.app->settings().set(keys::kSerialAddress, written); });
    ASSERT_TRUE(h.waitUntil([&] { return driver->address() == expected; })) << written.dump();
  }
}

// A connection change closes and drops the current driver and creates one new driver, for a named
// method and the static address method.
TEST(MainWindowController, AConnectionChangeClosesDropsAndReopensWithTheRightRefreshes) {
  for (int method : {1, 4}) {
    SCOPED_TRACE(method);
    Harness h(json{{"Connection Method", method}});
    h.prepare = [](ScriptedDriver& d) { routerOf(d, 2, 2); };
    h.start();
    ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() == method; }));
    std::weak_ptr<ScriptedDriver> first = h.current();
    // With the list cleared, only the controller holds the first driver, so the weak pointer
    // expires once it lets go.
    h.created.clear();  // only the controller holds the first driver now
    // Posted from the test thread with no sender object.
    h.center.post(kConnectionChangedNotification, nullptr);
    ASSERT_TRUE(h.waitUntil([&] { return h.created.size() == 1; }));
    // Draining lets the loop finish releasing the old driver before its expiry is checked.
    h.drain();
    EXPECT_TRUE(first.expired());
    // A named method refreshes in its opening and once after it (2); the static address method
    // only after (1).
    h.sync([&] {
      // Methods 0 to 3 refresh in the opening and after it; the static address method only after.
      EXPECT_EQ(method == 4 ? 1 : 2, h.created[0]->refreshes.load());
    });
  }
}

// One thread resizes and posts without pause while another reads outputs, snapshots, cells and
// counts, all off the loop; the last size of 3 inputs and 5 outputs must then give 5 rows, 5
// outputs and 3 + 3 columns.
TEST(MainWindowController, MatrixChangedFromOtherThreadsWhileTheTableIsRebuilt) {
  Harness h(json{{"Connection Method", 1}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 16, 16); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 16; }));
  auto driver = h.current();
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int i = 0; !stop; ++i) {
      // Inputs cycle through 8 to 16 and outputs through 8 to 14.
      driver->setSize(8 + i % 9, 8 + i % 7);
      driver->route(i % 8, i % 5);
      driver->post();
    }
  });
  std::thread reader([&] {
    while (!stop) {
      auto outputs = h.controller().outputs();
      for (const auto& o : *outputs) (void)o->input();
      auto snap = h.controller().snapshot();
      // Rows are bounded by the snapshot taken, while the controller may already hold a smaller
      // table, so objectValue also meets rows out of range.
      for (std::int32_t r = 0; r < static_cast<std::int32_t>(snap->routing.size()); ++r) {
        (void)h.controller().objectValue("inputPopUpButton", r);
      }
      (void)h.app->delegate().numberOfOutputs();
    }
  });
  std::this_thread::sleep_for(300ms);
  stop = true;
  poster.join();
  reader.join();
  driver->setSize(3, 5);
  driver->post();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().numberOfRowsInTableView() == 5; }));
  EXPECT_EQ(5u, h.controller().outputs()->size());
  EXPECT_EQ(6u, h.columnIds().size());
}

TEST(ReconnectBackoff, DoublesFromTheFirstWaitUpToTheLimit) {
  struct Case {
    std::chrono::milliseconds initial, limit;
    std::vector<std::chrono::milliseconds> waits;
  };
  // Each wait doubles up to the limit: 1000, 2000, 4000, 8000, then 16000 capped to 10000; a limit
  // below the first wait keeps the first wait.
  const Case cases[] = {
      {1000ms, 10000ms, {1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms}},
      {10ms, 40ms, {10ms, 20ms, 40ms, 40ms}},
      {50ms, 10ms, {50ms, 50ms}},  // a limit below the first wait is the first wait
  };
  for (const auto& c : cases) {
    ReconnectBackoff backoff(c.initial, c.limit);
    std::vector<std::chrono::milliseconds> waits;
    for (std::size_t i = 0; i < c.waits.size(); ++i) waits.push_back(backoff.next());
    EXPECT_EQ(c.waits, waits);
    // After reset the sequence starts again from the first wait; the default first wait is 1000
    // ms.
    backoff.reset();
    EXPECT_EQ(c.initial, backoff.next());
  }
  EXPECT_EQ(1000ms, ReconnectBackoff().next());
}

// A router whose link ends, as every network driver and a serial plug-in whose port goes
// away report it.
class Reconnection : public ::testing::Test {
 protected:
  // A back-off of 5 to 20 ms makes reopenings quick; output 2 is routed to input 1 so routing kept
  // through a loss can be checked.
  void start(json settings) {
    h = std::make_unique<Harness>(settings);
    h->prepare = [](ScriptedDriver& d) {
      routerOf(d, 4, 3);
      d.route(2, 1);
    };
    h->controller().setReconnectBackoff(5ms, 20ms);
    h->start();
    ASSERT_TRUE(h->waitUntil([&] { return h->controller().snapshot()->connected; }));
    driver = h->current();
  }
  // The opened list and the statuses are touched on the loop, so they are read there.
  std::size_t opens() {
    std::size_t n = 0;
    h->sync([&] { n = driver->opened.size(); });
    return n;
  }
  std::string status() {
    std::string text;
    h->sync([&] { text = h->view.statuses.empty() ? "" : h->view.statuses.back().first; });
    return text;
  }

  std::unique_ptr<Harness> h;
  std::shared_ptr<ScriptedDriver> driver;
};

TEST_F(Reconnection, ALostLinkIsReopenedWithOneLineWhenItGoesAndOneWhenItIsBack) {
  start(json{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}});
  // opensToFail is touched on the main loop, so it is set there too.
  h->sync([&] { driver->opensToFail = 3; });
  driver->loseLink();  // from the driver's own thread
  // Five openings: the first at start, three failures, then one success.
  ASSERT_TRUE(h->waitUntil([&] { return driver->opened.size() == 5 && h->controller().snapshot()->connected; }));
  // Exactly one line when the link goes and one when it is back; the unreachable line is kept for
  // a router that is absent at start.
  EXPECT_EQ(1u, h->log.count(kRouterLostLine));
  EXPECT_EQ(1u, h->log.count(kRouterBackLine));
  EXPECT_EQ(0u, h->log.count(kRouterUnreachableLine));
  h->sync([&] {
    // All five openings use the stored server name.
    EXPECT_EQ(std::vector<std::string>(5, "studio-b"), driver->opened);
    // The status went down with the link and came back with it.
    const auto& statuses = h->view.statuses;
    // The status went through "Disconnected" and ended "Connected".
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(), [](const auto& s) { return s.first == "Disconnected"; }),
              statuses.end());
    EXPECT_EQ("Connected", statuses.back().first);
  });
  // Lost again later: said again, once.
  driver->loseLink();
  // opensToFail is no longer positive, so the first reopening succeeds and the count is six.
  ASSERT_TRUE(h->waitUntil([&] { return driver->opened.size() == 6 && h->controller().snapshot()->connected; }));
  EXPECT_EQ(2u, h->log.count(kRouterLostLine));
  EXPECT_EQ(2u, h->log.count(kRouterBackLine));
  // The same driver is reopened each time; only one was ever created.
  EXPECT_EQ(1u, h->created.size());  // the same driver is reopened, never replaced
}

TEST_F(Reconnection, WhileDownTheRoutingStaysAndSwitchesAreRefused) {
  // With reconnection off, the link stays down after the loss.
  start(json{{"Connection Method", 1}, {"Reconnect Automatically", false}});
  driver->loseLink();
  ASSERT_TRUE(h->waitUntil([&] { return !h->controller().snapshot()->connected; }));
  EXPECT_EQ("Disconnected", status());
  auto snap = h->controller().snapshot();
  // The routing from before the loss stays, output 2 still on input 1, which the output object
  // reports 1-based as 2.
  EXPECT_EQ((std::vector<std::int32_t>{0, 0, 1}), snap->routing);
  EXPECT_EQ(2, h->controller().outputs()->at(2)->input());  // 1-based
  // The output object's switch fails with the not-connected error and nothing reaches the driver.
  const auto result = h->controller().outputs()->at(0)->switchToInput(3);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(kRouterNotConnectedError, result.error);
  h->sync([&] {
    std::lock_guard lock(driver->mutex);
    EXPECT_TRUE(driver->switches.empty());
  });
}

TEST_F(Reconnection, TurnedOffTheConnectionIsOpenedOnceAndRefreshReopensItEveryTime) {
  start(json{{"Connection Method", 1}, {"Reconnect Automatically", false}});
  // In each round the link is lost, no reopening comes, and one refresh action reopens it: the
  // opening count equals round - 1 before and round after.
  for (std::size_t round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    driver->loseLink();
    ASSERT_TRUE(h->waitUntil([&] { return !h->controller().snapshot()->connected; }));
    // Ample time for a reconnection that must not come (the back-off is 5 ms).
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(round - 1, opens());
    h->sync([&] { h->controller().refreshAction(); });
    // The count is read right after sync, so the reopening happens within refreshAction on the
    // loop.
    EXPECT_EQ(round, opens());
    ASSERT_TRUE(h->waitUntil([&] { return h->controller().snapshot()->connected; }));
  }
  // With reconnection off, neither the lost nor the back line is written.
  EXPECT_EQ(0u, h->log.count(kRouterLostLine));
  EXPECT_EQ(0u, h->log.count(kRouterBackLine));
  // On an open connection a refresh is the driver's own.
  const int refreshes = driver->refreshes.load();
  // On an open connection the refresh action is one driver refresh and no opening.
  h->sync([&] { h->controller().refreshAction(); });
  EXPECT_EQ(refreshes + 1, driver->refreshes.load());
  EXPECT_EQ(4u, opens());
}

TEST_F(Reconnection, TurningTheSettingOnReopensALinkThatIsDown) {
  start(json{{"Connection Method", 1}, {"Reconnect Automatically", false}});
  driver->loseLink();
  ASSERT_TRUE(h->waitUntil([&] { return !h->controller().snapshot()->connected; }));
  // Set from the test thread; the settings change alone must reopen the link.
  h->app->settings().set(keys::kReconnectAutomatically, true);
  ASSERT_TRUE(h->waitUntil([&] { return h->controller().snapshot()->connected; }));
  EXPECT_EQ(2u, opens());
  EXPECT_EQ(1u, h->log.count(kRouterLostLine));
  EXPECT_EQ(1u, h->log.count(kRouterBackLine));
}

// The port stays open while the router reads as not connected: the controller neither reopens it
// nor writes the lost line.
TEST_F(Reconnection, ARouterThatIsOpenButSilentIsNotReopened) {
  start(json{{"Connection Method", 1}});
  driver->setRouterConnected(false);
  driver->post();
  ASSERT_TRUE(h->waitUntil([&] { return !h->controller().snapshot()->connected; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1u, opens());
  EXPECT_EQ(0u, h->log.count(kRouterLostLine));
}

TEST_F(Reconnection, AChangedConnectionEndsTheAttemptsOnTheOldOne) {
  start(json{{"Connection Method", 1}});
  // A 200 ms back-off leaves time to change the connection before the first reopening is due.
  h->sync([&] { h->controller().setReconnectBackoff(200ms, 200ms); });
  driver->loseLink();
  ASSERT_TRUE(h->waitUntil([&] { return h->log.count(kRouterLostLine) == 1; }));
  h->sync([&] { h->controller().connectionChanged(); });
  std::this_thread::sleep_for(400ms);
  // The pending reopening of the old driver never comes; the new driver opens once.
  EXPECT_EQ(1u, opens());  // the old driver was never reopened
  h->sync([&] {
    ASSERT_EQ(2u, h->created.size());
    EXPECT_EQ(1u, h->created[1]->opened.size());
  });
}

// The first four openings fail, so the fifth connects; the unreachable line is written instead of
// the lost line, then the back line.
TEST(MainWindowController, ARouterAbsentAtStartIsOpenedOnceItAppears) {
  Harness h(json{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}});
  h.prepare = [](ScriptedDriver& d) {
    routerOf(d, 2, 2);
    d.opensToFail = 4;
  };
  h.controller().setReconnectBackoff(5ms, 20ms);
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().snapshot()->connected; }));
  h.sync([&] { EXPECT_EQ(5u, h.created.at(0)->opened.size()); });
  EXPECT_EQ(1u, h.log.count(kRouterUnreachableLine));
  EXPECT_EQ(1u, h.log.count(kRouterBackLine));
  EXPECT_EQ(0u, h.log.count(kRouterLostLine));
}

// ---------------------------------------------------------------------------------------------
// The operator's actions beyond the table: keyboard switch, undo, padlock, presets, and the
// notice of a switch that the router did not take.

class OperatorActions : public ::testing::Test {
 protected:
  // A 4 by 4 router with each output on its own input; output 1 is locked by the stored accesses,
  // and a 20 ms switch check delay makes checks of switches the router did not take quick.
  void SetUp() override {
    h.prepare = [](ScriptedDriver& d) {
      routerOf(d, 4, 4);
      for (int o = 0; o < 4; ++o) d.route(o, o);
    };
    h.start();
    ASSERT_TRUE(h.waitUntil([&] { return h.current() && h.controller().numberOfRowsInTableView() == 4; }));
    h.sync([&] { h.controller().setSwitchCheckDelay(20ms); });
  }
  // Switches are copied under the driver's mutex, which ziridoOutput holds while recording.
  std::vector<std::pair<int, int>> switches() {
    std::lock_guard lock(h.current()->mutex);
    return h.current()->switches;
  }
  // Waits on the loop until the view has shown exactly this notice text.
  bool noticed(const std::string& text) {
    return h.waitUntil([&] { return std::find(h.view.notices.begin(), h.view.notices.end(), text) != h.view.notices.end(); });
  }

  // The harness is built with the fixture, before SetUp adds the driver preparation.
  Harness h{json{{"Connection Method", 1}, {"TCP Server Name", "studio-b"}, {"Output Accesses", {true, false, true, true}}}};
};

// Output 0 goes to input 2 and logs 1-based; locked output 1 raises an alert; input 4 does not
// exist on a router with inputs 0 to 3.
TEST_F(OperatorActions, KeyboardSwitchesRespectLocksAndUndoSwitchesBack) {
  bool passed = false;
  h.sync([&] { passed = h.controller().switchOutput(0, 2); });
  EXPECT_TRUE(passed);
  const auto lines = h.log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Ziridoing (from keyboard) output 1 to input 3 took"); }));
  h.sync([&] { passed = h.controller().switchOutput(1, 3); });
  EXPECT_FALSE(passed);
  h.sync([&] {
    ASSERT_EQ(1u, h.alerts.shown.size());
    EXPECT_EQ("Output Locked Error", h.alerts.shown[0].title);
  });
  h.sync([&] { passed = h.controller().switchOutput(0, 4); });  // no such input
  EXPECT_FALSE(passed);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 2}}), switches());

  // Undo switches output 0 back to its previous input 0.
  h.sync([&] { passed = h.controller().undoLastSwitch(); });
  EXPECT_TRUE(passed);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 2}, {0, 0}}), switches());
  // One step of undo: the undo itself is not undone.
  h.sync([&] { passed = h.controller().undoLastSwitch(); });
  // There is one step of undo and the undo itself is not undone, so the second attempt fails with
  // a notice.
  EXPECT_FALSE(passed);
  EXPECT_TRUE(noticed("Nothing to undo"));

  // An undo is refused for an output locked since its switch.
  h.sync([&] { h.controller().switchOutput(3, 1); });
  // The output switched just before is locked, so its undo is refused and only three switches were
  // ever sent.
  h.sync([&] { h.controller().setOutputLocked(3, true); });
  h.sync([&] { passed = h.controller().undoLastSwitch(); });
  EXPECT_FALSE(passed);
  EXPECT_EQ(3u, switches().size());
}

TEST_F(OperatorActions, ASwitchTheRouterDidNotTakeIsNoticedAndCannotBeUndone) {
  // The router takes the switch but keeps input 2, and after the check delay a notice gives both
  // inputs 1-based.
  h.current()->refuseSwitches = true;
  h.sync([&] { h.controller().switchOutput(2, 3); });
  ASSERT_TRUE(noticed("Output 3 did not take input 4: the router reports input 3"));
  EXPECT_TRUE(h.log.contains("Output 3 did not take input 4: the router reports input 3"));
  bool passed = true;
  // A switch that did not take leaves nothing to undo.
  h.sync([&] { passed = h.controller().undoLastSwitch(); });
  EXPECT_FALSE(passed);
  // A switch that took says nothing.
  std::size_t notices = 0;
  // Notices are counted before a switch that takes.
  h.sync([&] { notices = h.view.notices.size(); });
  h.current()->refuseSwitches = false;
  h.sync([&] { h.controller().switchOutput(2, 1); });
  // 60 ms covers three check delays, and the drain lets any queued check run, so an added notice
  // would show.
  std::this_thread::sleep_for(60ms);
  h.drain();
  h.sync([&] { EXPECT_EQ(notices, h.view.notices.size()); });
}

TEST_F(OperatorActions, ThePadlockWritesTheSettingOfTheAccessTab) {
  // The stored accesses hold true for unlocked, so locking output 2 turns {true, false, true,
  // true} into {true, false, false, true}.
  auto accesses = [&] { return h.app->settings().boolList(keys::kOutputAccesses, kUnlocked).value(); };
  h.sync([&] { h.controller().setOutputLocked(2, true); });
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), accesses());
  EXPECT_FALSE(h.controller().checkIfOutputIsUnlockedAtIndex(2));
  // Unlocking output 1 gives {true, true, false, true}.
  h.sync([&] { h.controller().setOutputLocked(1, false); });
  EXPECT_EQ((std::vector<bool>{true, true, false, true}), accesses());
  // The window shows it at its next reload.
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().snapshot()->locked == std::vector<bool>{false, false, true, false}; }));
  // Past the stored list an output stays unlocked, as in the Access tab.
  h.sync([&] { h.controller().setOutputLocked(7, true); });
  // Locking output 7, past the four stored entries, leaves the list at four.
  EXPECT_EQ(4u, accesses().size());
}

TEST_F(OperatorActions, PresetsFromTheWindowLeaveLockedOutputsAlone) {
  // The preset saves the current routing {0, 1, 2, 3}.
  h.sync([&] { h.controller().savePreset("Show"); });
  EXPECT_TRUE(noticed("Saved preset \"Show\" (4 outputs)"));
  h.sync([&] {
    h.current()->route(0, 3);
    h.current()->route(1, 3);
    h.current()->post();
  });
  // Outputs 0 and 1 move to input 3, giving {3, 3, 2, 3}.
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().snapshot()->routing == std::vector<std::int32_t>{3, 3, 2, 3}; }));
  const auto before = switches().size();
  h.sync([&] { h.controller().recallPreset("Show"); });
  // Output 1 differs and is switched; output 2 is locked; 3 and 4 are already right.
  EXPECT_TRUE(noticed("Recalled preset \"Show\": 1 switched; locked, left alone: output 2"));
  // Recall sends one switch, output 0 back to input 0; locked output 1 is left, and outputs 2 and
  // 3 already match.
  const auto after = switches();
  ASSERT_EQ(before + 1, after.size());
  EXPECT_EQ(std::make_pair(0, 0), after.back());

  // A name holding "/" is refused with a notice.
  h.sync([&] { h.controller().savePreset("a/b"); });
  EXPECT_TRUE(noticed("\"a/b\" is not a preset name: 1 to 64 characters, no \"/\""));
  h.sync([&] { h.controller().deletePreset("Show"); });
  EXPECT_TRUE(noticed("Deleted preset \"Show\""));
  h.sync([&] { h.controller().recallPreset("Show"); });
  EXPECT_TRUE(noticed("There is no preset \"Show\""));
}

// ---------------------------------------------------------------------------------------------
// Refreshing an idle router

TEST(IdleRefreshInterval, TheSettingOrTheMethodsOwnAndNeverForARouterThatPushes) {
  // Each case gives a method, the stored refresh interval in seconds or none, and the expected
  // interval. Methods 0 and 3 have their own (5 s and 2 s), method 1 has none but takes the
  // setting, and methods 2 and 4 never refresh. Zero turns refreshes off, 1.5 gives 1500 ms and a
  // huge value is capped. A negative, string or null value falls back to the method's own, and
  // unknown methods get none.
  struct Case {
    long method;
    std::optional<json> setting;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0, std::nullopt, 5000ms},  // serial plug-ins
      {3, std::nullopt, 2000ms},  // KUMO
      {1, std::nullopt, 0ms},     // a sharing server's client says nothing while idle
      {2, std::nullopt, 0ms},     // Videohubs push
      {4, std::nullopt, 0ms},
      {4, json(3), 0ms},  // ...whatever the setting says
      {2, json(3), 0ms},
      {0, json(0), 0ms},
      {3, json(0), 0ms},
      {1, json(3), 3000ms},
      {0, json(1.5), 1500ms},
      {3, json(10), 10000ms},
      {0, json(1e12), std::chrono::milliseconds(std::int64_t{kMaxRefreshIntervalSeconds} * 1000)},
      // Not a number of seconds: the method's own.
      {0, json(-1), 5000ms},
      {3, json("4"), 2000ms},
      {3, json(nullptr), 2000ms},
      {7, std::nullopt, 0ms},  // no such method
      {-1, json(3), 0ms},
  };
  test::TempDir dir;
  NotificationCenter center;
  SettingsStore settings(dir.path() / "settings.json", center);
  // The defaults are registered once; each case then sets or removes the one key.
  registerCoreDefaults(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + (c.setting ? c.setting->dump() : "absent"));
    if (c.setting) {
      settings.set(keys::kRefreshInterval, *c.setting);
    } else {
      settings.remove(keys::kRefreshInterval);
    }
    EXPECT_EQ(c.want, idleRefreshInterval(settings, c.method));
  }
}

// A driver whose refreshes after the first (the one of the opening) wait until released, as a
// serial router's exchange waits for its answer.
class SlowRefreshDriver : public ScriptedDriver {
 public:
  using ScriptedDriver::ScriptedDriver;
  // The first refresh, the opening's own, returns at once; each later one blocks until release and
  // marks itself as waiting under the gate's mutex.
  void refresh() override {
    ScriptedDriver::refresh();
    // The base refresh has already counted this call, so 1 means the first.
    if (refreshes == 1) return;
    std::unique_lock lock(gateMutex_);
    waiting_ = true;
    gate_.wait(lock, [&] { return open_; });
    waiting_ = false;
  }
  bool waiting() {
    std::lock_guard lock(gateMutex_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(gateMutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool open_ = false;
  bool waiting_ = false;
};

TEST(MainWindowController, AnIdleRouterIsRefreshedOffTheMainLoopOneRefreshAtATime) {
  // A refresh interval of 0.02 s is 20 ms.
  Harness h(json{{"Connection Method", 3}, {"Refresh Interval", 0.02}});
  std::shared_ptr<SlowRefreshDriver> driver;
  h.app->registry().add(ConnectionMethod::kumo, [&](const DriverContext& context) {
    driver = std::make_shared<SlowRefreshDriver>(context.center);
    routerOf(*driver, 2, 2);
    return driver;
  });
  h.start();
  // The second refresh, the first idle one, is now blocked.
  ASSERT_TRUE(h.waitUntil([&] { return driver && driver->waiting(); }));
  // The main loop goes on while the router is asked: the window and reconnection never wait.
  h.sync([&] { h.controller().matrixChanged(); });
  // Ample time for many intervals: those that came due while the refresh waited are skipped.
  std::this_thread::sleep_for(200ms);
  // While the refresh waited, the loop kept answering and intervals that came due were skipped
  // rather than queued, so exactly two refreshes ran.
  EXPECT_EQ(2, driver->refreshes.load());
  driver->release();
  // Once released, idle refreshes resume.
  ASSERT_TRUE(h.waitUntil([&] { return driver->refreshes >= 5; }));
  // The connection is closed on the loop before the harness is destroyed.
  h.sync([&] { h.controller().closeConnection(); });
}

TEST(MainWindowController, OnlyRoutersThatDoNotPushAreRefreshedWhenIdle) {
  struct Case {
    json settings;
    bool refreshed;
  };
  // Methods 1 and 3 with 20 ms refresh when idle; the static address method never does, an
  // interval of 0 turns refreshes off, and method 1 has no idle refresh of its own.
  const Case cases[] = {
      {{{"Connection Method", 1}, {"Refresh Interval", 0.02}}, true},
      {{{"Connection Method", 3}, {"Refresh Interval", 0.02}}, true},
      {{{"Connection Method", 4}, {"Refresh Interval", 0.02}}, false},  // a Videohub pushes
      {{{"Connection Method", 3}, {"Refresh Interval", 0}}, false},
      {{{"Connection Method", 1}}, false},  // the sharing client's own: never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Harness h(c.settings);
    h.prepare = [](ScriptedDriver& d) { routerOf(d, 2, 2); };
    h.start();
    const long method = c.settings["Connection Method"];
    ASSERT_TRUE(h.waitUntil([&] { return h.controller().connectionMethod() == method && h.current(); }));
    // The drain lets the opening's refreshes finish before the baseline is taken.
    h.drain();
    auto driver = h.current();
    const int opened = driver->refreshes;
    if (c.refreshed) {
      // Three more refreshes show that idle refreshing runs.
      EXPECT_TRUE(h.waitUntil([&] { return driver->refreshes >= opened + 3; }));
    } else {
      // Ample time for many intervals that must not come.
      std::this_thread::sleep_for(200ms);
      // 200 ms is ten intervals of 20 ms, during which no refresh may come.
      EXPECT_EQ(opened, driver->refreshes.load());
    }
  }
}

TEST(MainWindowController, AChangedRefreshIntervalTakesEffectWithoutReopening) {
  // Refreshes start off with an interval of 0; changing it to 0.02 starts them on the same driver,
  // with no close.
  Harness h(json{{"Connection Method", 3}, {"Refresh Interval", 0}});
  h.prepare = [](ScriptedDriver& d) { routerOf(d, 2, 2); };
  h.start();
  ASSERT_TRUE(h.waitUntil([&] { return h.controller().snapshot()->connected; }));
  auto driver = h.current();
  const int opened = driver->refreshes;
  h.sync([&] { h.app->settings().set(keys::kRefreshInterval, 0.02); });
  EXPECT_TRUE(h.waitUntil([&] { return driver->refreshes >= opened + 3; }));
  EXPECT_EQ(driver, h.current());
  EXPECT_EQ(0, driver->closes.load());
}

}  // namespace
}  // namespace zirido
