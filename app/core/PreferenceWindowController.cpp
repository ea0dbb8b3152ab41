#include "app/core/PreferenceWindowController.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "app/core/ApplicationDelegate.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/core/PluginLoader.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace zirido {
namespace {

// Ports of phones and Bluetooth links are never routers.
constexpr const char* kHiddenPortPrefixes[] = {"Bluetooth", "iPhone", "iPad"};

std::vector<std::string> systemSerialPorts() {
  char list[kSerialPortListSlots][kSerialPortNameBytes] = {};
  // -1 (a path too long) keeps the names written so far, so read the slots, not the count.
  GetPortsList(list);
  std::vector<std::string> names;
  for (const auto& slot : list) {
    if (slot[0] != '\0') names.emplace_back(slot, strnlen(slot, kSerialPortNameBytes));
  }
  return names;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<long> parseInteger(const std::string& text, long min, long max) {
  const std::string t = trimmed(text);
  long value = 0;
  const char* begin = t.data();
  if (!t.empty() && t[0] == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// A DNS-SD instance name is one label of at most 63 bytes.
constexpr std::size_t kServiceNameLimit = 63;

}  // namespace

PreferenceWindowController::PreferenceWindowController(RunLoop& loop, SettingsStore& settings,
                                                       ApplicationDelegate& delegate, PreferenceWindowView& view,
                                                       PreferenceSources sources, std::filesystem::path pluginFolder,
                                                       NotificationCenter& center)
    : loop_(loop),
      settings_(settings),
      delegate_(delegate),
      view_(view),
      sources_(std::move(sources)),
      pluginFolder_(std::move(pluginFolder)),
      center_(center) {
  if (!sources_.serialPorts) sources_.serialPorts = systemSerialPorts;
  matrixChangedToken_ = center_.addObserver(kMatrixChangedNotification, nullptr, [this](const Notification&) {
    loop_.post([this, alive = alive_] {
      if (!*alive || !loaded_) return;
      const auto current = tables();
      if (static_cast<std::int32_t>(current->accesses.size()) != delegate_.numberOfOutputs() ||
          static_cast<std::int32_t>(current->inputLabels.size()) != delegate_.numberOfInputs()) {
        reloadTables();
      }
    });
  });
  // The KUMO list follows the network while the window is open.
  kumoDevicesToken_ = center_.addObserver(kKumoDevicesChangedNotification, nullptr, [this](const Notification&) {
    loop_.post([this, alive = alive_] {
      if (*alive && loaded_) fillKumoDeviceList();
    });
  });
  // The server list follows discovery while the window is open: found, removed, resolved.
  servicesChangedToken_ = center_.addObserver(kServicesChangedNotification, nullptr, [this](const Notification&) {
    loop_.post([this, alive = alive_] {
      if (*alive && loaded_) fillServerList();
    });
  });
  // So does the Videohub list.
  videohubsToken_ = center_.addObserver(kVideohubsChangedNotification, nullptr, [this](const Notification&) {
    loop_.post([this, alive = alive_] {
      if (*alive && loaded_) fillVideohubList();
    });
  });
}

PreferenceWindowController::~PreferenceWindowController() {
  *alive_ = false;
  matrixChangedToken_.reset();
  kumoDevicesToken_.reset();
  servicesChangedToken_.reset();
  videohubsToken_.reset();
}

void PreferenceWindowController::showWindow() {
  if (!loaded_) windowDidLoad();
  reloadTables();
  view_.showWindow();
}

void PreferenceWindowController::windowDidLoad() {
  loaded_ = true;
  fillMatrixTypeList();
  fillKumoDeviceList();
  fillSerialPortList();
  fillServerList();
  fillVideohubList();
  updateUIAccordingToMatrixType(settings_.integer(keys::kConnectionMethod));
  showFields();
}

void PreferenceWindowController::setItems(PreferencePopUp list, std::vector<PopUpItem> items) {
  items_[index(list)] = std::move(items);
  selected_[index(list)] = -1;
  view_.setPopUpItems(list, items_[index(list)]);
}

void PreferenceWindowController::select(PreferencePopUp list, int i) {
  if (i < -1 || i >= static_cast<int>(items_[index(list)].size())) i = -1;
  selected_[index(list)] = i;
  view_.selectPopUpItem(list, i);
}

int PreferenceWindowController::indexOfTitle(PreferencePopUp list, const std::string& title) const {
  const auto& items = items_[index(list)];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].separator && items[i].title == title) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> PreferenceWindowController::choosableTitle(PreferencePopUp list, int i) const {
  const auto& items = items_[index(list)];
  if (i < 0 || i >= static_cast<int>(items.size())) return std::nullopt;
  const auto& item = items[static_cast<std::size_t>(i)];
  if (item.separator || !item.enabled) return std::nullopt;
  return item.title;
}

void PreferenceWindowController::fillMatrixTypeList() {
  std::string remembered;
  if (const auto title = choosableTitle(PreferencePopUp::MatrixType, selectedIndex(PreferencePopUp::MatrixType))) {
    remembered = *title;
  } else if (!loaded_ || items_[index(PreferencePopUp::MatrixType)].empty()) {
    // Nothing chosen yet in this window: show the stored router type.
    remembered = settings_.string(keys::kMatrixTypeName).value_or("");
  }
  std::vector<PopUpItem> items;
  for (const auto& name : PluginLoader::availableNames(pluginFolder_)) {
    if (!name.starts_with(".")) items.push_back({name});
  }
  setItems(PreferencePopUp::MatrixType, std::move(items));
  select(PreferencePopUp::MatrixType, indexOfTitle(PreferencePopUp::MatrixType, remembered));
}

void PreferenceWindowController::fillKumoDeviceList() {
  const auto devices = sources_.kumoDevices ? sources_.kumoDevices() : std::nullopt;
  std::vector<PopUpItem> items;
  if (devices) {
    for (const auto& serial : devices->serialNumbers) items.push_back({serial});
  }
  setItems(PreferencePopUp::Kumo, std::move(items));
  if (devices) select(PreferencePopUp::Kumo, indexOfTitle(PreferencePopUp::Kumo, devices->selectedDeviceSerialNumber));
}

void PreferenceWindowController::fillSerialPortList() {
  std::vector<PopUpItem> items;
  auto ports = sources_.serialPorts();
  if (ports.size() > static_cast<std::size_t>(kSerialPortListSlots)) ports.resize(kSerialPortListSlots);
  for (const auto& name : ports) {
    const bool hidden = std::any_of(std::begin(kHiddenPortPrefixes), std::end(kHiddenPortPrefixes),
                                    [&](const char* prefix) { return name.starts_with(prefix); });
    if (!hidden) items.push_back({name});
  }
  setItems(PreferencePopUp::SerialPort, std::move(items));
  select(PreferencePopUp::SerialPort,
         indexOfTitle(PreferencePopUp::SerialPort, settings_.string(keys::kSerialPortName).value_or("")));
}

void PreferenceWindowController::fillServerList() {
  // A list not filled before counts as showing "None".
  const int remembered = items_[index(PreferencePopUp::TcpServer)].empty() ? 0 : selectedIndex(PreferencePopUp::TcpServer);
  const auto servers = sources_.servers ? sources_.servers() : std::vector<ServerListEntry>{};
  std::vector<PopUpItem> items{{"None"}};
  if (servers.empty()) {
    setItems(PreferencePopUp::TcpServer, std::move(items));
    select(PreferencePopUp::TcpServer, 0);
    return;
  }
  items.push_back({"", false, true});
  for (const auto& server : servers) items.push_back({server.name, server.present});
  setItems(PreferencePopUp::TcpServer, std::move(items));
  // The stored name is looked up among the servers only, not the "None" entry.
  int stored = -1;
  const auto name = settings_.string(keys::kTcpServerName).value_or("");
  const auto& all = items_[index(PreferencePopUp::TcpServer)];
  for (std::size_t i = 2; i < all.size(); ++i) {
    if (all[i].title == name) {
      stored = static_cast<int>(i);
      break;
    }
  }
  if (remembered == 0) {
    select(PreferencePopUp::TcpServer, stored != -1 ? stored : 0);
  } else {
    select(PreferencePopUp::TcpServer, stored);
  }
}

void PreferenceWindowController::fillVideohubList() {
  std::vector<PopUpItem> items;
  if (sources_.videohubs) {
    for (auto& name : sources_.videohubs()) items.push_back({std::move(name)});
  }
  // A host name (or a Videohub that is away) stays in view as the stored choice.
  const auto stored = settings_.string(keys::kVideohubName).value_or("");
  const bool found = std::any_of(items.begin(), items.end(), [&](const PopUpItem& item) { return item.title == stored; });
  if (!stored.empty() && !found) {
    if (!items.empty()) items.push_back({"", false, true});
    items.push_back({stored});
  }
  setItems(PreferencePopUp::Videohub, std::move(items));
  select(PreferencePopUp::Videohub, stored.empty() ? -1 : indexOfTitle(PreferencePopUp::Videohub, stored));
}

void PreferenceWindowController::updateUIAccordingToMatrixType(long value) {
  const auto method = connectionMethodFromValue(value);
  const auto* row = method ? &connectionMethodInfo(*method) : nullptr;
  view_.setMethodButton(row ? row->button : MethodButton::None);
  for (int c = 0; c < kPreferenceControlCount; ++c) {
    const auto control = static_cast<PreferenceControl>(c);
    view_.setControlEnabled(control, row && std::find(row->controls.begin(), row->controls.end(), control) !=
                                                row->controls.end());
  }
}

void PreferenceWindowController::postConnectionChanged() { center_.post(kConnectionChangedNotification, this); }

void PreferenceWindowController::listChanged(PreferencePopUp list, int i, const char* key, bool reloadsTables) {
  const auto title = choosableTitle(list, i);
  if (!title) {
    // A separator or an absent server cannot be chosen: keep the entry that was selected.
    view_.selectPopUpItem(list, selectedIndex(list));
    return;
  }
  selected_[index(list)] = i;
  settings_.set(key, *title);
  postConnectionChanged();
  if (reloadsTables) reloadTables();
}

void PreferenceWindowController::serialPortPopUpButtonChanged(int i) {
  listChanged(PreferencePopUp::SerialPort, i, keys::kSerialPortName, false);
}

void PreferenceWindowController::matrixTypeChanged(int i) {
  listChanged(PreferencePopUp::MatrixType, i, keys::kMatrixTypeName, false);
}

void PreferenceWindowController::kumoPopUpButtonChanged(int i) {
  listChanged(PreferencePopUp::Kumo, i, keys::kKumoName, false);
}

void PreferenceWindowController::tcpIpPopUpButtonChanged(int i) {
  listChanged(PreferencePopUp::TcpServer, i, keys::kTcpServerName, true);
}

void PreferenceWindowController::tcpIpPopUpButtonChanged(int i, const std::string& title) {
  // The list may have been refilled since the user saw it: the title decides, not the place.
  const auto& items = popUpItems(PreferencePopUp::TcpServer);
  if (i < 0 || static_cast<std::size_t>(i) >= items.size() || items[static_cast<std::size_t>(i)].title != title) {
    i = indexOfTitle(PreferencePopUp::TcpServer, title);
  }
  if (i < 0) {
    view_.selectPopUpItem(PreferencePopUp::TcpServer, selectedIndex(PreferencePopUp::TcpServer));
    return;
  }
  tcpIpPopUpButtonChanged(i);
}

void PreferenceWindowController::videohubPopUpButtonChanged(const std::string& title) {
  const std::string name = trimmed(title);
  if (name.empty()) {
    view_.selectPopUpItem(PreferencePopUp::Videohub, selectedIndex(PreferencePopUp::Videohub));
    return;
  }
  settings_.set(keys::kVideohubName, name);
  // Choosing a Videohub here is choosing to use it: the method has no button to press.
  if (settings_.integer(keys::kConnectionMethod) != toValue(ConnectionMethod::videohubByName)) {
    settings_.set(keys::kConnectionMethod, toValue(ConnectionMethod::videohubByName));
    updateUIAccordingToMatrixType(toValue(ConnectionMethod::videohubByName));
  }
  postConnectionChanged();
  if (loaded_) fillVideohubList();
  reloadTables();
}

void PreferenceWindowController::methodButtonPushed(ConnectionMethod method) {
  updateUIAccordingToMatrixType(toValue(method));
  settings_.set(keys::kConnectionMethod, toValue(method));
  postConnectionChanged();
  reloadTables();
}

void PreferenceWindowController::methodButtonPushed(MethodButton button) {
  if (const auto method = connectionMethodForButton(button)) methodButtonPushed(*method);
}

void PreferenceWindowController::videohubStaticIPConnectButtonPushed() {
  postConnectionChanged();
  reloadTables();
}

void PreferenceWindowController::resetNameButtonAction() {
  settings_.set(keys::kNetServiceName, defaultNetServiceName());
  view_.setFieldText(PreferenceField::ServiceName, fieldText(PreferenceField::ServiceName));
  if (sources_.applyHTTPSettings) sources_.applyHTTPSettings();
}

std::string PreferenceWindowController::fieldText(PreferenceField field) const {
  switch (field) {
    case PreferenceField::SerialAddress:
      return settings_.value(keys::kSerialAddress) ? format("%li", settings_.integer(keys::kSerialAddress)) : "";
    case PreferenceField::StaticIPAddress:
      return settings_.string(keys::kVideohubStaticIPAddress).value_or("");
    case PreferenceField::ServiceName:
      return settings_.string(keys::kNetServiceName).value_or("");
    case PreferenceField::Port:
      return settings_.value(keys::kHTTPPortNumber) ? format("%li", settings_.integer(keys::kHTTPPortNumber)) : "";
    case PreferenceField::RefreshInterval: {
      // A fraction written into the file by hand shows as written.
      const auto stored = settings_.value(keys::kRefreshInterval);
      return stored && stored->is_number() ? stored->dump() : "";
    }
  }
  return "";
}

void PreferenceWindowController::showFields() {
  for (int f = 0; f < kPreferenceFieldCount; ++f) {
    const auto field = static_cast<PreferenceField>(f);
    view_.setFieldText(field, fieldText(field));
  }
}

bool PreferenceWindowController::fieldEdited(PreferenceField field, const std::string& text) {
  const auto refuse = [&](const char* why) {
    ConsoleLog::log("Ignoring '%@' in the settings window: %@", text, why);
    view_.setFieldText(field, fieldText(field));
    return false;
  };
  if (text == fieldText(field)) return true;
  switch (field) {
    case PreferenceField::SerialAddress: {
      const auto value = parseInteger(text, INT32_MIN, INT32_MAX);
      if (!value) return refuse("the serial address is a whole number");
      settings_.set(keys::kSerialAddress, *value);
      break;
    }
    case PreferenceField::StaticIPAddress:
      settings_.set(keys::kVideohubStaticIPAddress, trimmed(text));
      break;
    case PreferenceField::ServiceName: {
      const std::string name = trimmed(text);
      if (name.empty()) return refuse("the service name cannot be empty");
      if (name.size() > kServiceNameLimit) return refuse("the service name is longer than 63 bytes");
      settings_.set(keys::kNetServiceName, name);
      break;
    }
    case PreferenceField::Port: {
      const auto value = parseInteger(text, 1, 65535);
      if (!value) return refuse("the port is a number from 1 to 65535");
      settings_.set(keys::kHTTPPortNumber, *value);
      break;
    }
    case PreferenceField::RefreshInterval: {
      // Empty: the interval of the router type (or none for a router that reports by itself).
      if (trimmed(text).empty()) {
        settings_.remove(keys::kRefreshInterval);
        break;
      }
      const auto value = parseInteger(text, 0, kMaxRefreshIntervalSeconds);
      if (!value) return refuse("the refresh interval is a number of seconds from 0 to 86400, or empty");
      settings_.set(keys::kRefreshInterval, *value);
      break;
    }
  }
  // Show the value as stored (trimmed, without a plus sign).
  view_.setFieldText(field, fieldText(field));
  return true;
}

void PreferenceWindowController::reloadTables() {
  auto tables = std::make_shared<PreferenceTables>();
  const auto outputs = static_cast<std::size_t>(std::clamp(delegate_.numberOfOutputs(), 0, kMaxPorts));
  const auto inputs = static_cast<std::size_t>(std::clamp(delegate_.numberOfInputs(), 0, kMaxPorts));
  const auto accesses = settings_.boolList(keys::kOutputAccesses, kUnlocked).value_or(std::vector<bool>{});
  const auto inputLabels = settings_.stringList(keys::kInputLabels).value_or(std::vector<std::string>{});
  const auto outputLabels = settings_.stringList(keys::kOutputLabels).value_or(std::vector<std::string>{});
  tables->accesses.reserve(outputs);
  tables->outputLabels.reserve(outputs);
  tables->inputLabels.reserve(inputs);
  for (std::size_t r = 0; r < outputs; ++r) {
    tables->accesses.push_back(r < accesses.size() ? accesses[r] : true);
    tables->outputLabels.push_back(r < outputLabels.size() ? outputLabels[r]
                                                           : format("Output %li", static_cast<long>(r) + 1));
  }
  for (std::size_t r = 0; r < inputs; ++r) {
    tables->inputLabels.push_back(r < inputLabels.size() ? inputLabels[r]
                                                         : format("Input %li", static_cast<long>(r) + 1));
  }
  tables_.store(std::move(tables));
  view_.reloadTables();
}

std::int32_t PreferenceWindowController::numberOfRows(PreferenceTable table) const {
  const auto t = tables();
  switch (table) {
    case PreferenceTable::Access:
      return static_cast<std::int32_t>(t->accesses.size());
    case PreferenceTable::InputLabels:
      return static_cast<std::int32_t>(t->inputLabels.size());
    case PreferenceTable::OutputLabels:
      return static_cast<std::int32_t>(t->outputLabels.size());
  }
  return 0;
}

std::optional<PreferenceValue> PreferenceWindowController::objectValue(PreferenceTable table, const std::string& column,
                                                                       std::int32_t row) const {
  const auto t = tables();
  if (row < 0 || row >= numberOfRows(table)) return std::nullopt;
  const auto r = static_cast<std::size_t>(row);
  if (column == kIndexColumn) return format("%li", static_cast<long>(row) + 1);
  switch (table) {
    case PreferenceTable::Access:
      if (column == kEnabledColumn && r < t->accesses.size()) return PreferenceValue(bool(t->accesses[r]));
      break;
    case PreferenceTable::InputLabels:
      if (column == kLabelColumn && r < t->inputLabels.size()) return t->inputLabels[r];
      break;
    case PreferenceTable::OutputLabels:
      if (column == kLabelColumn && r < t->outputLabels.size()) return t->outputLabels[r];
      break;
  }
  return std::nullopt;
}

void PreferenceWindowController::setObjectValue(PreferenceTable table, const PreferenceValue& value,
                                                const std::string& column, std::int32_t row) {
  if (row < 0) return;
  if (table == PreferenceTable::Access) {
    const auto* enabled = std::get_if<bool>(&value);
    if (column != kEnabledColumn || !enabled) return;
    // Rows past the stored list count as unlocked and stay so: the list is not grown.
    setOutputLocked(settings_, row, !*enabled);
  } else {
    const auto* label = std::get_if<std::string>(&value);
    if (column != kLabelColumn || !label) return;
    if (table == PreferenceTable::InputLabels) {
      delegate_.setInputLabel(*label, row);
    } else {
      delegate_.setOutputLabel(*label, row);
    }
  }
  reloadTables();
}

}  // namespace zirido
