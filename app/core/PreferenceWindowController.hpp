#pragma once
// The settings window's logic: the connection method and its target, the serial address,
// the idle refresh interval, the HTTP publication fields, the output locks and the operator labels. It writes the
// settings, posts "Connection Changed" so that the router controller re-opens the router,
// and tells a PreferenceWindowView what to show. No toolkit here: the Qt window renders the
// view, tests record it.
//
// Everything runs on the main loop, except tables(), which any thread may read.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/ConnectionMethod.hpp"
#include "app/core/KumoDeviceList.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/platform/SharedSlot.hpp"

namespace zirido {

class ApplicationDelegate;

// Videohub: the Videohubs announced on the network, and the "Videohub Name" typed or stored.
enum class PreferencePopUp { SerialPort, MatrixType, Kumo, TcpServer, Videohub };
inline constexpr int kPreferencePopUpCount = 5;

// Posted on the main loop (without a sender) when the Videohubs announced on the network change.
inline constexpr const char* kVideohubsChangedNotification = "videohubsChanged";

// RefreshInterval: "Refresh Interval" in whole seconds; empty for the connection method's own.
enum class PreferenceField { SerialAddress, StaticIPAddress, ServiceName, Port, RefreshInterval };
inline constexpr int kPreferenceFieldCount = 5;

enum class PreferenceTable { Access, InputLabels, OutputLabels };

inline constexpr const char* kIndexColumn = "index";
inline constexpr const char* kEnabledColumn = "enabled";
inline constexpr const char* kLabelColumn = "label";

struct PopUpItem {
  std::string title;
  bool enabled = true;
  bool separator = false;
  bool operator==(const PopUpItem&) const = default;
};

// The three tables as the window shows them: one entry per row.
struct PreferenceTables {
  std::vector<bool> accesses;  // "enabled" of the access table
  std::vector<std::string> inputLabels;
  std::vector<std::string> outputLabels;
};

class PreferenceWindowView {
 public:
  virtual ~PreferenceWindowView() = default;
  virtual void setPopUpItems(PreferencePopUp list, const std::vector<PopUpItem>& items) = 0;
  // -1 selects nothing.
  virtual void selectPopUpItem(PreferencePopUp list, int index) = 0;
  virtual void setMethodButton(MethodButton on) = 0;
  virtual void setControlEnabled(PreferenceControl control, bool enabled) = 0;
  virtual void setFieldText(PreferenceField field, const std::string& text) = 0;
  // The tables changed (rows or contents); read them with tables().
  virtual void reloadTables() = 0;
  virtual void showWindow() = 0;
};

// What the window lists, from wherever it comes.
struct ServerListEntry {
  std::string name;
  bool present = true;
};

struct PreferenceSources {
  // The serial port names (at most 10); the serial port functions when not set.
  std::function<std::vector<std::string>()> serialPorts = nullptr;
  // The discovered router-sharing servers, in list order; none when not set.
  std::function<std::vector<ServerListEntry>()> servers = nullptr;
  // The KUMO discovery object's devices; nothing when there is no such object.
  std::function<std::optional<KumoDeviceList>()> kumoDevices = nullptr;
  // The names of the Videohubs announced on the network; none when not set.
  std::function<std::vector<std::string>()> videohubs = nullptr;
  // Re-applies the HTTP publication settings (the reset-name button).
  std::function<void()> applyHTTPSettings = nullptr;
};

using PreferenceValue = std::variant<bool, std::string>;

class PreferenceWindowController {
 public:
  PreferenceWindowController(RunLoop& loop, SettingsStore& settings, ApplicationDelegate& delegate, PreferenceWindowView& view,
                             PreferenceSources sources, std::filesystem::path pluginFolder,
                             NotificationCenter& center = NotificationCenter::defaultCenter());
  ~PreferenceWindowController();
  PreferenceWindowController(const PreferenceWindowController&) = delete;
  PreferenceWindowController& operator=(const PreferenceWindowController&) = delete;

  // Loads the window the first time, then brings it forward with fresh tables.
  void showWindow();
  bool isLoaded() const { return loaded_; }
  void windowDidLoad();

  void fillMatrixTypeList();
  void fillKumoDeviceList();
  void fillSerialPortList();
  void fillServerList();
  // The Videohubs found, and the stored "Videohub Name" when it is none of them (a host name).
  void fillVideohubList();
  void updateUIAccordingToMatrixType(long method);

  // The lists' actions, with the index of the entry the user chose.
  void serialPortPopUpButtonChanged(int index);
  void matrixTypeChanged(int index);
  void kumoPopUpButtonChanged(int index);
  void tcpIpPopUpButtonChanged(int index);
  // The same with the title the user saw at `index`, for a list that changes while open.
  void tcpIpPopUpButtonChanged(int index, const std::string& title);
  // A Videohub chosen from the list or a host name typed into it: "Videohub Name", and method 2
  // (which has no button of its own) becomes the connection method.
  void videohubPopUpButtonChanged(const std::string& title);

  void serialMatrixTypeRadioButtonPushed() { methodButtonPushed(ConnectionMethod::serialPlugin); }
  void tcpIpMatrixTypeRadioButtonPushed() { methodButtonPushed(ConnectionMethod::sharedRouter); }
  void kumoMatrixTypeRadioButtonPushed() { methodButtonPushed(ConnectionMethod::kumo); }
  void videohubStaticIPMatrixTypeRadioButtonPushed() { methodButtonPushed(ConnectionMethod::videohubAtAddress); }
  void swp08MatrixTypeRadioButtonPushed() { methodButtonPushed(ConnectionMethod::swp08); }
  // The button of `button`'s method (the window's one entry point for all five).
  void methodButtonPushed(MethodButton button);
  void videohubStaticIPConnectButtonPushed();
  void resetNameButtonAction();

  // An edited field; false (and the stored value shown again) when the text is refused.
  bool fieldEdited(PreferenceField field, const std::string& text);

  // The tables' data source. Rows: the router's outputs (access, output labels) or inputs.
  std::shared_ptr<const PreferenceTables> tables() const { return tables_.load(); }
  std::int32_t numberOfRows(PreferenceTable table) const;
  std::optional<PreferenceValue> objectValue(PreferenceTable table, const std::string& column, std::int32_t row) const;
  void setObjectValue(PreferenceTable table, const PreferenceValue& value, const std::string& column,
                      std::int32_t row);

  // Re-reads the tables from the settings and the router's size.
  void reloadTables();

  const std::vector<PopUpItem>& popUpItems(PreferencePopUp list) const { return items_[index(list)]; }
  int selectedIndex(PreferencePopUp list) const { return selected_[index(list)]; }

 private:
  static std::size_t index(PreferencePopUp list) { return static_cast<std::size_t>(list); }
  void setItems(PreferencePopUp list, std::vector<PopUpItem> items);
  void select(PreferencePopUp list, int index);
  int indexOfTitle(PreferencePopUp list, const std::string& title) const;
  // The title of a choosable entry; nothing for a separator, a disabled entry or a bad index.
  std::optional<std::string> choosableTitle(PreferencePopUp list, int index) const;
  void listChanged(PreferencePopUp list, int index, const char* key, bool reloadsTables);
  void methodButtonPushed(ConnectionMethod method);
  void postConnectionChanged();
  void showFields();
  std::string fieldText(PreferenceField field) const;

  RunLoop& loop_;
  SettingsStore& settings_;
  ApplicationDelegate& delegate_;
  PreferenceWindowView& view_;
  PreferenceSources sources_;
  std::filesystem::path pluginFolder_;
  NotificationCenter& center_;
  bool loaded_ = false;
  std::vector<PopUpItem> items_[kPreferencePopUpCount];
  int selected_[kPreferencePopUpCount] = {-1, -1, -1, -1, -1};
  SharedSlot<const PreferenceTables> tables_{std::make_shared<const PreferenceTables>()};
  // Keeps the row counts in step with a router whose size arrives after the connection opened.
  ObserverToken matrixChangedToken_;
  ObserverToken kumoDevicesToken_;
  ObserverToken servicesChangedToken_;
  ObserverToken videohubsToken_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zirido
