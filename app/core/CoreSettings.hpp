#pragma once
// The router core's settings: their keys and registered defaults.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zirido {

class SettingsStore;

namespace keys {
inline constexpr const char* kConnectionMethod = "Connection Method";
inline constexpr const char* kSerialPortName = "Serial Port Name";
inline constexpr const char* kMatrixTypeName = "Matrix Type Name";
inline constexpr const char* kSerialAddress = "Serial Address";
inline constexpr const char* kTcpServerName = "TCP Server Name";
inline constexpr const char* kVideohubName = "Videohub Name";
inline constexpr const char* kKumoName = "Kumo Name";
inline constexpr const char* kVideohubStaticIPAddress = "Videohub Static IP Address";
// Connection method 5: the router ("host" or "host:port", port 2008 by default; or a serial
// port, by its path or its name in the port list), the matrix and level driven (as numbered on
// the wire, from 0), the size (the protocol does not report it), the length of the names asked
// for (4, 8, 12 or 16; 0: none), and on a serial port its speed (default 38400) and parity
// ("none", the default, "even" or "odd"); always 8 data bits and 1 stop bit.
inline constexpr const char* kSwp08Address = "SW-P-08 Router Address";
inline constexpr const char* kSwp08Matrix = "SW-P-08 Matrix";
inline constexpr const char* kSwp08Level = "SW-P-08 Level";
inline constexpr const char* kSwp08Inputs = "SW-P-08 Inputs";
inline constexpr const char* kSwp08Outputs = "SW-P-08 Outputs";
inline constexpr const char* kSwp08NameLength = "SW-P-08 Name Length";
inline constexpr const char* kSwp08BaudRate = "SW-P-08 Baud Rate";
inline constexpr const char* kSwp08Parity = "SW-P-08 Parity";
inline constexpr const char* kNetServiceName = "NetServiceName";
inline constexpr const char* kHTTPPortNumber = "HTTPPortNumber";
// The web server's address ("" for every interface), the origins whose pages may use it from
// a browser (none listed: any), and the token that requests which switch must carry (""
// for none).
inline constexpr const char* kHTTPBindAddress = "HTTP Bind Address";
inline constexpr const char* kHTTPAllowedOrigins = "HTTP Allowed Origins";
inline constexpr const char* kHTTPAPIToken = "HTTP API Token";
// Seconds that the web server waits for each line and chunk of a request, and for a whole
// request head (default 30; read when the server starts). A line-protocol client is never cut
// for being quiet.
inline constexpr const char* kHTTPReadTimeout = "HTTP Read Timeout";
inline constexpr const char* kInputLabels = "Input Labels";
inline constexpr const char* kOutputLabels = "Output Labels";
inline constexpr const char* kOutputAccesses = "Output Accesses";
// Reopen a lost router connection with a back-off (boolean, default true).
inline constexpr const char* kReconnectAutomatically = "Reconnect Automatically";
// The router served over the Videohub protocol: the port (0 = off) and the address to listen on.
inline constexpr const char* kVideohubServerPort = "Videohub Server Port";
inline constexpr const char* kVideohubServerAddress = "Videohub Server Address";
// The Videohub protocol carries no credentials: with an API token set, its clients may change
// routing and labels only when this is set (default false).
inline constexpr const char* kVideohubServerAllowsChanges = "Videohub Server Allows Changes";
// The router served over SW-P-08: its port (0, the default, is off), the address it listens on
// (127.0.0.1 unless set), and whether its clients may switch while an API token is set
// (default false: the protocol carries no credentials).
inline constexpr const char* kSwp08ServerPort = "SW-P-08 Server Port";
inline constexpr const char* kSwp08ServerAddress = "SW-P-08 Server Address";
inline constexpr const char* kSwp08ServerAllowsChanges = "SW-P-08 Server Allows Changes";
// How often, in seconds, the core refreshes a router that does not report its own changes
// while nothing else happens (0: never). Absent: the connection method's own interval (see
// IdleRefresh in ConnectionMethod.hpp); routers that push ignore it.
inline constexpr const char* kRefreshInterval = "Refresh Interval";
// Switches from the window and the page are armed first and sent with Take (default false).
inline constexpr const char* kTakeMode = "Take Mode";
// Settings whose values are secrets: never logged, never copied into a support bundle.
inline constexpr std::array<const char*, 1> kSecretKeys = {kHTTPAPIToken};
}  // namespace keys

inline constexpr const char* kConnectionChangedNotification = "Connection Changed";

// How an output without a usable "Output Accesses" entry reads: unlocked.
inline constexpr bool kUnlocked = true;

// The locks that "Output Accesses" describes: entry o true when output o is locked (its
// "Output Accesses" entry is false).
std::vector<bool> lockedOutputs(const SettingsStore& settings);
// Writes the lock of one output into "Output Accesses". An output past the stored list counts
// as unlocked and stays so (the list is not grown): false then, with a console line.
bool setOutputLocked(SettingsStore& settings, std::int32_t output, bool locked);

// "Input %i" / "Output %i" filled with index + 1.
std::string defaultInputLabel(int index);
std::string defaultOutputLabel(int index);

// The longest "Refresh Interval" taken, in seconds; a larger value counts as this.
inline constexpr int kMaxRefreshIntervalSeconds = 86400;

// The machine's host name without a trailing ".local".
std::string defaultNetServiceName();

void registerCoreDefaults(SettingsStore& settings);

}  // namespace zirido
