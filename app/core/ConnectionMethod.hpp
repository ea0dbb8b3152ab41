#pragma once
// The ways of reaching the router, as stored in "Connection Method". Everything that differs
// by method (the setting naming its target, its names for REST and the console, its button in
// the settings window) is one row of kConnectionMethods; adding a method adds a row.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "app/core/CoreSettings.hpp"

namespace zirido {

enum class ConnectionMethod : std::int32_t {
  serialPlugin = 0,
  sharedRouter = 1,
  videohubByName = 2,
  kumo = 3,
  videohubAtAddress = 4,
  swp08 = 5,
};

// The settings window's connection-method buttons; Videohub-by-name has none.
enum class MethodButton { None, Serial, TcpIp, Kumo, VideohubStaticIP, Swp08 };

// The settings window's controls whose use depends on the connection method.
enum class PreferenceControl {
  SerialPortList,
  MatrixTypeList,
  SerialAddressField,
  TcpServerList,
  KumoList,
  StaticIPAddressField,
  StaticIPConnectButton,
  // The SW-P-08 router's address, matrix, level, size, names and serial line, as one group.
  Swp08RouterSettings,
};
inline constexpr int kPreferenceControlCount = 8;

namespace method_controls {
inline constexpr PreferenceControl kSerial[] = {PreferenceControl::SerialPortList, PreferenceControl::MatrixTypeList,
                                                PreferenceControl::SerialAddressField};
inline constexpr PreferenceControl kTcp[] = {PreferenceControl::TcpServerList};
inline constexpr PreferenceControl kKumo[] = {PreferenceControl::KumoList};
inline constexpr PreferenceControl kStaticAddress[] = {PreferenceControl::StaticIPAddressField,
                                                       PreferenceControl::StaticIPConnectButton};
inline constexpr PreferenceControl kSwp08[] = {PreferenceControl::Swp08RouterSettings};
}  // namespace method_controls

// How the core refreshes an idle router of the method ("Refresh Interval"): a router that
// reports its own changes is never refreshed on a timer; the others every `seconds` unless
// the setting says otherwise (0: never).
struct IdleRefresh {
  bool routerPushes = false;
  int seconds = 0;
};

struct ConnectionMethodInfo {
  ConnectionMethod method;
  const char* targetKey;    // the setting that names what to open
  const char* restName;     // "connection" of GET /info
  const char* consoleName;  // how console lines name it
  MethodButton button;
  std::span<const PreferenceControl> controls;  // enabled in the settings window while chosen
  IdleRefresh refresh;
};

inline constexpr std::array<ConnectionMethodInfo, 6> kConnectionMethods{{
    {ConnectionMethod::serialPlugin, keys::kSerialPortName, "serial", "serial plug-in", MethodButton::Serial,
     method_controls::kSerial, {false, 5}},
    // The sharing server answers what it is asked and pushes nothing; by default its client
    // sends nothing while idle, so that a shared router costs the server no traffic.
    {ConnectionMethod::sharedRouter, keys::kTcpServerName, "tcp", "router-sharing server", MethodButton::TcpIp,
     method_controls::kTcp, {false, 0}},
    {ConnectionMethod::videohubByName, keys::kVideohubName, "bmd-videohub", "Videohub by name", MethodButton::None,
     {}, {true, 0}},
    {ConnectionMethod::kumo, keys::kKumoName, "aja-kumo", "AJA KUMO", MethodButton::Kumo, method_controls::kKumo,
     {false, 2}},
    {ConnectionMethod::videohubAtAddress, keys::kVideohubStaticIPAddress, "bmd-videohub-static",
     "Videohub at a static address", MethodButton::VideohubStaticIP, method_controls::kStaticAddress, {true, 0}},
    // An SW-P-08 router tells every client of every switch; matrix, level and size come from
    // settings of their own.
    {ConnectionMethod::swp08, keys::kSwp08Address, "swp08", "SW-P-08 router", MethodButton::Swp08,
     method_controls::kSwp08, {true, 0}},
}};

constexpr std::int32_t toValue(ConnectionMethod method) { return static_cast<std::int32_t>(method); }

// The method a stored value names; nothing for a value outside the table.
constexpr std::optional<ConnectionMethod> connectionMethodFromValue(long value) {
  for (const auto& row : kConnectionMethods)
    if (toValue(row.method) == value) return row.method;
  return std::nullopt;
}

constexpr const ConnectionMethodInfo& connectionMethodInfo(ConnectionMethod method) {
  for (const auto& row : kConnectionMethods)
    if (row.method == method) return row;
  return kConnectionMethods.front();  // unreachable: every enumerator has a row
}

// The method whose settings-window button is `button`; nothing for None.
constexpr std::optional<ConnectionMethod> connectionMethodForButton(MethodButton button) {
  if (button == MethodButton::None) return std::nullopt;
  for (const auto& row : kConnectionMethods)
    if (row.button == button) return row.method;
  return std::nullopt;
}

// The table has one row per enumerator, in the order of their values.
static_assert([] {
  for (std::size_t i = 0; i < kConnectionMethods.size(); ++i)
    if (toValue(kConnectionMethods[i].method) != static_cast<std::int32_t>(i)) return false;
  return true;
}());

}  // namespace zirido
