#include "app/core/PreferenceWindowController.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app/core/CoreApplication.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/drivers/videohub/VideohubDirectory.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedDriver;

// What the settings window was told to show, as it stands after the calls so far.
class RecordingPreferenceView : public PreferenceWindowView {
 public:
  void setPopUpItems(PreferencePopUp list, const std::vector<PopUpItem>& items) override {
    this->items[list] = items;
    selected[list] = -1;
  }
  void selectPopUpItem(PreferencePopUp list, int index) override { selected[list] = index; }
  void setMethodButton(MethodButton on) override { button = on; }
  void setControlEnabled(PreferenceControl control, bool enabled) override { this->enabled[control] = enabled; }
  void setFieldText(PreferenceField field, const std::string& text) override { fields[field] = text; }
  void reloadTables() override { ++tableReloads; }
  void showWindow() override { ++shows; }

  std::vector<std::string> titles(PreferencePopUp list) const {
    std::vector<std::string> out;
    if (auto it = items.find(list); it != items.end()) {
      for (const auto& item : it->second) out.push_back(item.separator ? "---" : item.title);
    }
    return out;
  }
  std::string selectedTitle(PreferencePopUp list) const {
    const auto it = selected.find(list);
    if (it == selected.end() || it->second < 0) return "<none>";
    return items.at(list).at(static_cast<std::size_t>(it->second)).title;
  }

  std::map<PreferencePopUp, std::vector<PopUpItem>> items;
  std::map<PreferencePopUp, int> selected;
  MethodButton button = MethodButton::None;
  std::map<PreferenceControl, bool> enabled;
  std::map<PreferenceField, std::string> fields;
  int tableReloads = 0;
  int shows = 0;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The core on its main loop with scripted drivers for methods 1 to 4, and the settings
// window's controller beside it, as the program assembles them.
class Harness {
 public:
  explicit Harness(const json& settings, PreferenceSources sources = {}) {
    ConsoleLog::setEchoToStderr(false);
    std::ofstream(dir.path() / "settings.json") << settings.dump();
    std::filesystem::create_directories(plugins());
    app = std::make_unique<CoreApplication>(loopThread.loop, dir.path() / "settings.json", view, alerts, center);
    for (const auto& row : kConnectionMethods) {
      if (row.method == ConnectionMethod::serialPlugin) continue;
      app->registry().add(row.method, [this](const DriverContext& context) {
        auto driver = std::make_shared<ScriptedDriver>(context.center);
        driver->setSize(inputs, outputs);
        driver->setRouterConnected(true);
        created.push_back(driver);
        return driver;
      });
    }
    app->controller().setPluginFolder(plugins());
    app->controller().setOpenDelay(0ms);
    connectionChanges = center.addObserver(kConnectionChangedNotification, nullptr, [this](const Notification& n) {
      senders.push_back(n.object);
    });
    sync([&] {
      prefs = std::make_unique<PreferenceWindowController>(loopThread.loop, app->settings(), app->delegate(), prefsView,
                                                           std::move(sources), plugins(), center);
    });
  }
  ~Harness() {
    sync([&] { prefs.reset(); });
    app.reset();
    ConsoleLog::setEchoToStderr(true);
  }

  std::filesystem::path plugins() const { return dir.path() / "Plugins"; }
  void start() {
    app->start();
    ASSERT_TRUE(waitUntil([&] { return app->controller().connectionMethod() != -1; }));
  }
  void sync(const std::function<void()>& fn) { loopThread.sync(fn); }
  bool waitUntil(const std::function<bool()>& done) { return loopThread.waitUntil(done); }
  json stored() const { return json::parse(test::readFile(dir.path() / "settings.json")); }

  std::int32_t inputs = 4;
  std::int32_t outputs = 6;
  ConsoleLog::Capture log;
  test::TempDir dir;
  NotificationCenter center;
  test::RecordingView view;
  test::RecordingAlerts alerts;
  RecordingPreferenceView prefsView;
  std::vector<std::shared_ptr<ScriptedDriver>> created;  // loop only
  std::vector<const void*> senders;                      // of "Connection Changed", loop only
  ObserverToken connectionChanges;
  test::LoopThread loopThread;
  std::unique_ptr<CoreApplication> app;
  std::unique_ptr<PreferenceWindowController> prefs;
};

void touch(const std::filesystem::path& file) { std::ofstream(file) << "x"; }

TEST(PreferenceWindow, SerialPortListLeavesOutPhonesAndBluetoothAndSelectsTheStoredPort) {
  // Port paths longer than 40 characters are refused, so keep the folder's name short.
  char folder[] = "/tmp/zpXXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  const std::filesystem::path ports(folder);
  std::string extra;
  for (const char* name : {"Bluetooth-Incoming-Port", "usbserial-A1", "iPhone-WirelessiAP", "KeySerial1", "iPad-Sync"}) {
    touch(ports / name);
    extra += (extra.empty() ? "" : ":") + (ports / name).string();
  }
  std::filesystem::create_directory(ports / "empty-tree");
  ScopedEnv sysfs("ZIRIDO_SERIAL_SYSFS_DIR", (ports / "empty-tree").string());
  ScopedEnv list("ZIRIDO_EXTRA_SERIAL_PORTS", extra);
  Harness h(json::object());
  h.sync([&] { h.prefs->showWindow(); });
  h.sync([&] {
    EXPECT_EQ((std::vector<std::string>{"usbserial-A1", "KeySerial1"}), h.prefsView.titles(PreferencePopUp::SerialPort));
    EXPECT_EQ("KeySerial1", h.prefsView.selectedTitle(PreferencePopUp::SerialPort));
    EXPECT_EQ(1, h.prefsView.shows);
  });
  std::filesystem::remove_all(ports);
}

TEST(PreferenceWindow, RouterTypeListOffersThePlugInFolderWithoutHiddenFiles) {
  Harness h(json{{"Matrix Type Name", "Triton 8x8"}}, {.serialPorts = [] { return std::vector<std::string>{}; }});
  for (const char* name : {"Sony 12x2.so", ".DS_Store", ".Triton 8x8.so", "Triton 8x8.so", "Evertz"}) {
    touch(h.plugins() / name);
  }
  h.sync([&] { h.prefs->windowDidLoad(); });
  h.sync([&] {
    EXPECT_EQ((std::vector<std::string>{"Evertz", "Sony 12x2", "Triton 8x8"}), h.prefsView.titles(PreferencePopUp::MatrixType));
    EXPECT_EQ("Triton 8x8", h.prefsView.selectedTitle(PreferencePopUp::MatrixType));
    // A refill keeps the entry chosen in the window, even when the setting says otherwise.
    h.prefs->matrixTypeChanged(1);
    h.app->settings().set(keys::kMatrixTypeName, "Evertz");
    touch(h.plugins() / "Knox.so");
    h.prefs->fillMatrixTypeList();
    EXPECT_EQ("Sony 12x2", h.prefsView.selectedTitle(PreferencePopUp::MatrixType));
    EXPECT_EQ(4u, h.prefsView.titles(PreferencePopUp::MatrixType).size());
  });
}

TEST(PreferenceWindow, ServerListFollowsTheStoredNameAndShowsAbsentServersDisabled) {
  struct Case {
    const char* what;
    std::vector<ServerListEntry> servers;
    std::string stored;
    std::vector<std::string> titles;
    std::string selected;
  };
  const Case cases[] = {
      {"no server", {}, "Studio A", {"None"}, "None"},
      {"stored server present", {{"Studio A", true}, {"Studio B", false}}, "Studio A",
       {"None", "---", "Studio A", "Studio B"}, "Studio A"},
      {"stored server absent", {{"Studio A", true}, {"Studio B", false}}, "Studio B",
       {"None", "---", "Studio A", "Studio B"}, "Studio B"},
      {"stored server unknown", {{"Studio A", true}}, "Studio C", {"None", "---", "Studio A"}, "None"},
      {"a server named None", {{"None", true}}, "None", {"None", "---", "None"}, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(json{{"TCP Server Name", c.stored}},
              {.serialPorts = [] { return std::vector<std::string>{}; }, .servers = [&] { return c.servers; }});
    h.sync([&] { h.prefs->windowDidLoad(); });
    h.sync([&] {
      EXPECT_EQ(c.titles, h.prefsView.titles(PreferencePopUp::TcpServer));
      EXPECT_EQ(c.selected, h.prefsView.selectedTitle(PreferencePopUp::TcpServer));
      const auto& items = h.prefsView.items[PreferencePopUp::TcpServer];
      for (std::size_t i = 2; i < items.size(); ++i) EXPECT_EQ(c.servers[i - 2].present, items[i].enabled);
    });
  }
}

TEST(PreferenceWindow, ServerListRefillAfterAServerWasChosenSelectsOnlyTheStoredName) {
  std::vector<ServerListEntry> servers{{"Studio A", true}, {"Studio B", true}};
  Harness h(json{{"TCP Server Name", "Studio A"}},
            {.serialPorts = [] { return std::vector<std::string>{}; }, .servers = [&] { return servers; }});
  h.sync([&] {
    h.prefs->windowDidLoad();
    EXPECT_EQ(2, h.prefsView.selected[PreferencePopUp::TcpServer]);
    servers = {{"Studio B", true}};  // Studio A has gone
    h.prefs->fillServerList();
    EXPECT_EQ(-1, h.prefsView.selected[PreferencePopUp::TcpServer]);
  });
}

TEST(PreferenceWindow, ControlsFollowTheConnectionMethod) {
  using C = PreferenceControl;
  struct Case {
    long method;
    MethodButton button;
    std::vector<C> enabled;
  };
  const Case cases[] = {
      {0, MethodButton::Serial, {C::SerialPortList, C::MatrixTypeList, C::SerialAddressField}},
      {1, MethodButton::TcpIp, {C::TcpServerList}},
      {2, MethodButton::None, {}},
      {3, MethodButton::Kumo, {C::KumoList}},
      {4, MethodButton::VideohubStaticIP, {C::StaticIPAddressField, C::StaticIPConnectButton}},
      {5, MethodButton::Swp08, {C::Swp08RouterSettings}},
      {-1, MethodButton::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Harness h(json{{"Connection Method", c.method}}, {.serialPorts = [] { return std::vector<std::string>{}; }});
    h.sync([&] { h.prefs->windowDidLoad(); });
    h.sync([&] {
      EXPECT_EQ(c.button, h.prefsView.button);
      ASSERT_EQ(static_cast<std::size_t>(kPreferenceControlCount), h.prefsView.enabled.size());
      for (const auto& [control, on] : h.prefsView.enabled) {
        EXPECT_EQ(std::find(c.enabled.begin(), c.enabled.end(), control) != c.enabled.end(), on)
            << static_cast<int>(control);
      }
    });
  }
}

TEST(PreferenceWindow, ChoosingAConnectionMethodWritesItAndReopensTheRouter) {
  struct Case {
    void (PreferenceWindowController::*push)();
    int method;
    std::string opened;
    MethodButton button;
  };
  const Case cases[] = {
      {&PreferenceWindowController::tcpIpMatrixTypeRadioButtonPushed, 1, "Studio A", MethodButton::TcpIp},
      {&PreferenceWindowController::kumoMatrixTypeRadioButtonPushed, 3, "KUMO-1", MethodButton::Kumo},
      {&PreferenceWindowController::videohubStaticIPMatrixTypeRadioButtonPushed, 4, "ip:127.0.0.1:9990",
       MethodButton::VideohubStaticIP},
      {&PreferenceWindowController::swp08MatrixTypeRadioButtonPushed, 5, "/dev/ttyUSB0", MethodButton::Swp08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Harness h(json{{"Connection Method", 2}, {"TCP Server Name", "Studio A"}, {"Kumo Name", "KUMO-1"},
                   {"Videohub Static IP Address", "127.0.0.1:9990"}, {"SW-P-08 Router Address", "/dev/ttyUSB0"}},
              {.serialPorts = [] { return std::vector<std::string>{}; }});
    h.start();
    h.sync([&] { h.prefs->showWindow(); });
    h.sync([&] {
      ASSERT_EQ(1u, h.created.size());
      const int reloads = h.prefsView.tableReloads;
      ((*h.prefs).*c.push)();
      EXPECT_EQ(c.method, h.stored()["Connection Method"]);
      EXPECT_EQ(std::vector<const void*>{h.prefs.get()}, h.senders);
      EXPECT_EQ(1, h.created[0]->closes.load());
      ASSERT_EQ(2u, h.created.size());
      EXPECT_EQ(std::vector<std::string>{c.opened}, h.created[1]->opened);
      EXPECT_EQ(c.button, h.prefsView.button);
      // The tables follow the new router.
      EXPECT_GT(h.prefsView.tableReloads, reloads);
      EXPECT_EQ(6, h.prefs->numberOfRows(PreferenceTable::Access));
      EXPECT_EQ(4, h.prefs->numberOfRows(PreferenceTable::InputLabels));
      EXPECT_EQ(6, h.prefs->numberOfRows(PreferenceTable::OutputLabels));
    });
  }
}

TEST(PreferenceWindow, SerialMethodWritesZeroAndLooksForThePlugIn) {
  Harness h(json{{"Connection Method", 1}, {"Matrix Type Name", "Absent 4x4"}},
            {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.start();
  h.sync([&] {
    h.prefs->windowDidLoad();
    h.prefs->serialMatrixTypeRadioButtonPushed();
    EXPECT_EQ(0, h.stored()["Connection Method"]);
    EXPECT_EQ(MethodButton::Serial, h.prefsView.button);
    EXPECT_EQ(nullptr, h.app->controller().matrixZiridoer());
    EXPECT_EQ(0, h.prefs->numberOfRows(PreferenceTable::Access));
  });
  EXPECT_TRUE(h.log.contains("Cannot find plugin named 'Absent 4x4'"));
}

TEST(PreferenceWindow, ListChoicesWriteTheirSettingAndReopen) {
  std::vector<ServerListEntry> servers{{"Studio A", true}, {"Studio B", false}};
  Harness h(json{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}},
            {.serialPorts = [] { return std::vector<std::string>{"ttyUSB0", "ttyUSB1"}; },
             .servers = [&] { return servers; },
             .kumoDevices = [] { return std::optional<KumoDeviceList>({{"K-100", "K-200"}, "K-200"}); }});
  touch(h.plugins() / "Sony 12x2.so");
  h.start();
  h.sync([&] {
    h.prefs->windowDidLoad();
    EXPECT_EQ((std::vector<std::string>{"K-100", "K-200"}), h.prefsView.titles(PreferencePopUp::Kumo));
    EXPECT_EQ("K-200", h.prefsView.selectedTitle(PreferencePopUp::Kumo));

    h.prefs->tcpIpPopUpButtonChanged(0);  // "None"
    EXPECT_EQ("None", h.stored()["TCP Server Name"]);
    ASSERT_EQ(2u, h.created.size());
    EXPECT_EQ(std::vector<std::string>{"None"}, h.created[1]->opened);

    h.prefs->serialPortPopUpButtonChanged(1);
    EXPECT_EQ("ttyUSB1", h.stored()["Serial Port Name"]);
    h.prefs->matrixTypeChanged(0);
    EXPECT_EQ("Sony 12x2", h.stored()["Matrix Type Name"]);
    h.prefs->kumoPopUpButtonChanged(0);
    EXPECT_EQ("K-100", h.stored()["Kumo Name"]);
    h.prefs->videohubPopUpButtonChanged("Videohub 40x40");
    EXPECT_EQ("Videohub 40x40", h.stored()["Videohub Name"]);
    EXPECT_EQ(5u, h.senders.size());
  });
}

// The KUMO list follows the discovery while the window is open; a KUMO found while method 3
// is chosen reopens the connection, a KUMO removed does not.
TEST(PreferenceWindow, TheKumoListFollowsTheDevicesFound) {
  std::mutex mutex;
  KumoDeviceList devices{{"K-100"}, "K-100"};
  Harness h(json{{"Connection Method", 3}, {"Kumo Name", "K-200"}},
            {.kumoDevices = [&] {
               std::lock_guard lock(mutex);
               return std::optional<KumoDeviceList>(devices);
             }});
  h.start();
  std::size_t opened = 0;
  h.sync([&] {
    h.prefs->windowDidLoad();
    opened = h.created.size();
  });
  const auto listed = [&] {
    std::vector<std::string> titles;
    h.sync([&] { titles = h.prefsView.titles(PreferencePopUp::Kumo); });
    return titles;
  };
  EXPECT_EQ(std::vector<std::string>{"K-100"}, listed());

  {
    std::lock_guard lock(mutex);
    devices = {{"K-100", "K-200"}, "K-200"};
  }
  h.sync([&] { h.app->delegate().newKumoDeviceFound(); });
  ASSERT_TRUE(h.waitUntil([&] { return h.prefsView.titles(PreferencePopUp::Kumo).size() == 2; }));
  h.sync([&] { EXPECT_EQ("K-200", h.prefsView.selectedTitle(PreferencePopUp::Kumo)); });
  ASSERT_TRUE(h.waitUntil([&] { return h.created.size() == opened + 1; })) << "method 3 reopens";

  {
    std::lock_guard lock(mutex);
    devices = {{"K-200"}, "K-200"};
  }
  h.sync([&] { h.app->delegate().kumoDeviceRemoved(); });
  ASSERT_TRUE(h.waitUntil([&] { return h.prefsView.titles(PreferencePopUp::Kumo).size() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"K-200"}, listed());
  h.sync([&] { EXPECT_EQ(opened + 1, h.created.size()) << "a removal does not reopen"; });
}

TEST(PreferenceWindow, ASeparatorOrAnAbsentServerCannotBeChosen) {
  std::vector<ServerListEntry> servers{{"Studio A", true}, {"Studio B", false}};
  Harness h(json{{"TCP Server Name", "Studio A"}},
            {.serialPorts = [] { return std::vector<std::string>{}; }, .servers = [&] { return servers; }});
  h.sync([&] {
    h.prefs->windowDidLoad();
    for (int index : {1, 3, 4, -1}) {
      h.prefs->tcpIpPopUpButtonChanged(index);
      EXPECT_EQ(2, h.prefsView.selected[PreferencePopUp::TcpServer]) << index;
    }
    h.prefs->serialPortPopUpButtonChanged(0);  // an empty list
    EXPECT_EQ("Studio A", h.stored()["TCP Server Name"]);
    EXPECT_FALSE(h.stored().contains("Serial Port Name"));
    EXPECT_TRUE(h.senders.empty());
  });
}

TEST(PreferenceWindow, ConnectButtonReopensTheStaticAddress) {
  Harness h(json{{"Connection Method", 4}, {"Videohub Static IP Address", "192.0.2.1"}},
            {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.start();
  h.sync([&] {
    h.prefs->windowDidLoad();
    EXPECT_EQ("192.0.2.1", h.prefsView.fields[PreferenceField::StaticIPAddress]);
    EXPECT_TRUE(h.prefs->fieldEdited(PreferenceField::StaticIPAddress, " 127.0.0.1:9990 "));
    EXPECT_TRUE(h.senders.empty());  // editing the field alone re-opens nothing
    h.prefs->videohubStaticIPConnectButtonPushed();
    ASSERT_EQ(2u, h.created.size());
    EXPECT_EQ(std::vector<std::string>{"ip:127.0.0.1:9990"}, h.created[1]->opened);
  });
}

TEST(PreferenceWindow, FieldsWriteTheirSettingOrRefuseBadText) {
  struct Case {
    PreferenceField field;
    std::string text;
    bool accepted;
    const char* key;
    json value;   // stored afterwards
    std::string shown;
  };
  const Case cases[] = {
      {PreferenceField::SerialAddress, "12", true, "Serial Address", 12, "12"},
      {PreferenceField::SerialAddress, " +7 ", true, "Serial Address", 7, "7"},
      {PreferenceField::SerialAddress, "-3", true, "Serial Address", -3, "-3"},
      {PreferenceField::SerialAddress, "twelve", false, "Serial Address", 5, "5"},
      {PreferenceField::SerialAddress, "99999999999", false, "Serial Address", 5, "5"},
      {PreferenceField::Port, "8080", true, "HTTPPortNumber", 8080, "8080"},
      {PreferenceField::Port, "0", false, "HTTPPortNumber", 2029, "2029"},
      {PreferenceField::Port, "65536", false, "HTTPPortNumber", 2029, "2029"},
      {PreferenceField::Port, "80a", false, "HTTPPortNumber", 2029, "2029"},
      {PreferenceField::ServiceName, "Studio Router", true, "NetServiceName", "Studio Router", "Studio Router"},
      {PreferenceField::ServiceName, "  ", false, "NetServiceName", "Rack", "Rack"},
      {PreferenceField::ServiceName, std::string(64, 'n'), false, "NetServiceName", "Rack", "Rack"},
      {PreferenceField::RefreshInterval, "3", true, "Refresh Interval", 3, "3"},
      {PreferenceField::RefreshInterval, " 0 ", true, "Refresh Interval", 0, "0"},
      {PreferenceField::RefreshInterval, "86400", true, "Refresh Interval", 86400, "86400"},
      // Empty: the key goes, and the router type's own interval applies.
      {PreferenceField::RefreshInterval, " ", true, "Refresh Interval", nullptr, ""},
      {PreferenceField::RefreshInterval, "-1", false, "Refresh Interval", 7, "7"},
      {PreferenceField::RefreshInterval, "86401", false, "Refresh Interval", 7, "7"},
      {PreferenceField::RefreshInterval, "2s", false, "Refresh Interval", 7, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h(json{{"Serial Address", 5}, {"HTTPPortNumber", 2029}, {"NetServiceName", "Rack"}, {"Refresh Interval", 7}},
              {.serialPorts = [] { return std::vector<std::string>{}; }});
    h.sync([&] {
      h.prefs->windowDidLoad();
      EXPECT_EQ(c.accepted, h.prefs->fieldEdited(c.field, c.text));
      EXPECT_EQ(c.value, h.stored()[c.key]);
      EXPECT_EQ(c.shown, h.prefsView.fields[c.field]);
      EXPECT_TRUE(h.senders.empty());
    });
  }
}

TEST(PreferenceWindow, ResetNameStoresTheDefaultNameAndRestartsTheWebServer) {
  int applied = 0;
  std::string nameWhenApplied;
  Harness* hp = nullptr;
  Harness h(json{{"NetServiceName", "Old Name"}},
            {.serialPorts = [] { return std::vector<std::string>{}; },
             .applyHTTPSettings = [&] {
               ++applied;
               nameWhenApplied = hp->app->settings().string(keys::kNetServiceName).value_or("");
             }});
  hp = &h;
  h.sync([&] {
    h.prefs->windowDidLoad();
    EXPECT_EQ("Old Name", h.prefsView.fields[PreferenceField::ServiceName]);
    h.prefs->resetNameButtonAction();
  });
  EXPECT_EQ(1, applied);
  EXPECT_EQ(defaultNetServiceName(), nameWhenApplied);
  EXPECT_EQ(defaultNetServiceName(), h.stored()["NetServiceName"]);
  h.sync([&] { EXPECT_EQ(defaultNetServiceName(), h.prefsView.fields[PreferenceField::ServiceName]); });
}

TEST(PreferenceWindow, AccessTableLocksTheOutputInTheMainWindowWithoutAReopen) {
  std::vector<bool> accesses(1024, true);
  Harness h(json{{"Connection Method", 1}, {"Output Accesses", accesses}},
            {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.start();
  h.sync([&] {
    h.prefs->showWindow();
    EXPECT_EQ(PreferenceValue(true), h.prefs->objectValue(PreferenceTable::Access, "enabled", 4));
    EXPECT_EQ(PreferenceValue(std::string("5")), h.prefs->objectValue(PreferenceTable::Access, "index", 4));
    h.prefs->setObjectValue(PreferenceTable::Access, false, "enabled", 4);
    EXPECT_EQ(PreferenceValue(false), h.prefs->objectValue(PreferenceTable::Access, "enabled", 4));
    EXPECT_FALSE(h.stored()["Output Accesses"][4].get<bool>());
  });
  // The settings change reaches the router controller on the main loop.
  ASSERT_TRUE(h.waitUntil([&] { return h.app->controller().snapshot()->locked.at(4); }));
  h.sync([&] {
    EXPECT_EQ(CellValue(ImageName{kLockedIconImage}), h.app->controller().objectValue("locked", 4));
    EXPECT_EQ(1u, h.created.size());
    EXPECT_EQ(0, h.created[0]->closes.load());
    EXPECT_TRUE(h.senders.empty());
  });
}

TEST(PreferenceWindow, AccessRowsPastAShortListStayUnlocked) {
  Harness h(json{{"Connection Method", 1}, {"Output Accesses", {true, false}}},
            {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.start();
  h.sync([&] {
    h.prefs->showWindow();
    EXPECT_EQ(PreferenceValue(false), h.prefs->objectValue(PreferenceTable::Access, "enabled", 1));
    EXPECT_EQ(PreferenceValue(true), h.prefs->objectValue(PreferenceTable::Access, "enabled", 5));
    h.prefs->setObjectValue(PreferenceTable::Access, false, "enabled", 5);
    EXPECT_EQ(PreferenceValue(true), h.prefs->objectValue(PreferenceTable::Access, "enabled", 5));
    EXPECT_EQ(json({true, false}), h.stored()["Output Accesses"]);
    EXPECT_EQ(std::nullopt, h.prefs->objectValue(PreferenceTable::Access, "enabled", 6));
  });
}

TEST(PreferenceWindow, LabelTablesShowAndEditTheStoredLabels) {
  Harness h(json{{"Connection Method", 1}, {"Input Labels", {"Cam 1", "Input 2"}}, {"Output Labels", {"Mon"}}},
            {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.start();
  h.sync([&] {
    h.prefs->showWindow();
    EXPECT_EQ(PreferenceValue(std::string("Cam 1")), h.prefs->objectValue(PreferenceTable::InputLabels, "label", 0));
    EXPECT_EQ(PreferenceValue(std::string("Input 4")), h.prefs->objectValue(PreferenceTable::InputLabels, "label", 3));
    EXPECT_EQ(PreferenceValue(std::string("Output 6")), h.prefs->objectValue(PreferenceTable::OutputLabels, "label", 5));
    EXPECT_EQ(PreferenceValue(std::string("4")), h.prefs->objectValue(PreferenceTable::InputLabels, "index", 3));

    h.prefs->setObjectValue(PreferenceTable::InputLabels, std::string("Graphics"), "label", 3);
    h.prefs->setObjectValue(PreferenceTable::OutputLabels, std::string("Record"), "label", 2);
    EXPECT_EQ(PreferenceValue(std::string("Graphics")), h.prefs->objectValue(PreferenceTable::InputLabels, "label", 3));
    EXPECT_EQ("Graphics", h.stored()["Input Labels"][3]);
    EXPECT_EQ("Record", h.stored()["Output Labels"][2]);
    EXPECT_EQ("Graphics", h.app->delegate().inputLabelAtIndex(3));
    // A value of the wrong kind, or for the wrong column, changes nothing.
    h.prefs->setObjectValue(PreferenceTable::OutputLabels, true, "label", 1);
    h.prefs->setObjectValue(PreferenceTable::OutputLabels, std::string("X"), "index", 1);
    EXPECT_EQ("Output 2", h.app->delegate().outputLabelAtIndex(1));
  });
}

TEST(PreferenceWindow, TablesFollowARouterWhoseSizeArrivesLater) {
  Harness h(json{{"Connection Method", 1}}, {.serialPorts = [] { return std::vector<std::string>{}; }});
  h.inputs = 0;
  h.outputs = 0;
  h.start();
  h.sync([&] {
    h.prefs->showWindow();
    EXPECT_EQ(0, h.prefs->numberOfRows(PreferenceTable::Access));
    h.created[0]->setSize(12, 10);
  });
  h.created[0]->post();  // from this thread, as a driver's reader thread would
  ASSERT_TRUE(h.waitUntil([&] { return h.prefs->numberOfRows(PreferenceTable::Access) == 10; }));
  EXPECT_EQ(12, h.prefs->numberOfRows(PreferenceTable::InputLabels));
}

TEST(PreferenceWindow, TheWindowLoadsOnceAndComesForwardEachTime) {
  int serverReads = 0;
  Harness h(json::object(), {.serialPorts = [] { return std::vector<std::string>{}; },
                             .servers = [&] {
                               ++serverReads;
                               return std::vector<ServerListEntry>{};
                             }});
  h.sync([&] {
    h.prefs->showWindow();
    h.prefs->showWindow();
    EXPECT_EQ(2, h.prefsView.shows);
  });
  EXPECT_EQ(1, serverReads);
}

// The Videohub list shows what the discovery of Videohubs finds (a real VideohubDirectory over a
// scripted network), follows it while the window is open, keeps a stored host name in view,
// and choosing from it makes method 2 the connection method.
TEST(PreferenceWindow, TheVideohubListShowsTheVideohubsFoundAndChoosingOneUsesIt) {
  ScriptedServiceDiscovery network;
  std::shared_ptr<VideohubDirectory> directory;
  Harness h(json{{"Connection Method", 3}, {"Videohub Name", "hub.example:9990"}},
            {.serialPorts = [] { return std::vector<std::string>{}; },
             .videohubs = [&] { return directory ? directory->names() : std::vector<std::string>{}; }});
  h.sync([&] {
    directory = std::make_shared<VideohubDirectory>(h.loopThread.loop, &network, h.center);
    directory->start();
  });
  h.start();
  const auto listed = [&] {
    std::vector<std::string> titles;
    h.sync([&] { titles = h.prefsView.titles(PreferencePopUp::Videohub); });
    return titles;
  };
  const auto selected = [&] {
    std::string title;
    h.sync([&] { title = h.prefsView.selectedTitle(PreferencePopUp::Videohub); });
    return title;
  };
  h.sync([&] { h.prefs->windowDidLoad(); });
  EXPECT_EQ(std::vector<std::string>{"hub.example:9990"}, listed()) << "the stored host, though nothing announces it";
  EXPECT_EQ("hub.example:9990", selected());

  h.sync([&] {
    network.appear({"Studio B", "_videohub._tcp", "local"});
    network.appear({"Studio A", "_blackmagic._tcp", "local"});
    network.appear({"Studio A", "_videohub._tcp", "local"});
  });
  ASSERT_TRUE(h.waitUntil([&] { return h.prefsView.titles(PreferencePopUp::Videohub).size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{"Studio A", "Studio B", "---", "hub.example:9990"}), listed());
  EXPECT_EQ("hub.example:9990", selected());

  std::size_t opened = 0;
  h.sync([&] {
    opened = h.created.size();
    h.prefs->videohubPopUpButtonChanged("Studio B");
    EXPECT_EQ("Studio B", h.stored()["Videohub Name"]);
    EXPECT_EQ(2, h.stored()["Connection Method"]);
    EXPECT_EQ(MethodButton::None, h.prefsView.button) << "method 2 has no button of its own";
    EXPECT_EQ(1u, h.senders.size());
  });
  EXPECT_EQ((std::vector<std::string>{"Studio A", "Studio B"}), listed());
  EXPECT_EQ("Studio B", selected());
  ASSERT_TRUE(h.waitUntil([&] { return h.created.size() == opened + 1; })) << "the router is reopened";
  h.sync([&] { EXPECT_EQ(std::vector<std::string>{"Studio B"}, h.created.back()->opened); });

  // A Videohub that goes away stays in view while it is the chosen one.
  h.sync([&] { network.vanish({"Studio B", "_videohub._tcp", "local"}); });
  ASSERT_TRUE(h.waitUntil([&] { return h.prefsView.titles(PreferencePopUp::Videohub).size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"Studio A", "---", "Studio B"}), listed());
  EXPECT_EQ("Studio B", selected());

  // A blank title chooses nothing.
  h.sync([&] {
    h.prefs->videohubPopUpButtonChanged("  ");
    EXPECT_EQ("Studio B", h.stored()["Videohub Name"]);
    EXPECT_EQ(1u, h.senders.size());
  });
  h.sync([&] {
    h.prefs.reset();
    directory.reset();
  });
}

}  // namespace
}  // namespace zirido
