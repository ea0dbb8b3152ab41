#pragma once
// How kit code (drivers, serial port functions) reaches the application: notifications,
// console lines and deferred calls go through the host services handed to the plug-in's
// factory. Inside the application itself the host is installed at start-up. Without a host,
// lines go to stderr, notifications are dropped and nothing can be deferred.

#include <chrono>
#include <functional>
#include <string_view>

#include "plugin-kit/Format.hpp"
#include "plugin-kit/PluginAbi.hpp"

namespace zirido::kit {

// Keeps a copy of `host` (at most as much of it as this kit knows); nullptr removes it.
void setHost(const ZiridoHostServices* host);

// What a plug-in's factory does first: installs `host` when it offers every service this kit
// was built with; otherwise writes one console line (through the host's log when the table
// reaches that far) and answers false, and the factory makes no driver.
bool acceptHost(const ZiridoHostServices* host);

void postNotification(const char* name, const void* object);
void logLine(std::string_view message);

template <typename... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

// Runs `call` after `delay` through the host, serialised with `driver`'s other operations and
// never after the driver is gone. false, with nothing scheduled, when the host offers no
// deferred calls. An exception thrown by `call` ends with a console line.
bool deferCall(const CMatrixZiridoer* driver, std::chrono::milliseconds delay, std::function<void()> call);

}  // namespace zirido::kit

// Defines the two exported entry points of a plug-in whose driver class is `DriverClass`; any
// further arguments go to its constructor (the row of a model table, say).
#define ZIRIDO_DEFINE_PLUGIN(DriverClass, ...)                                                   \
  extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) {           \
    return ZIRIDO_PLUGIN_API_VERSION;                                                            \
  }                                                                                              \
  extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver( \
      const ZiridoHostServices* host) {                                                          \
    try {                                                                                        \
      if (!zirido::kit::acceptHost(host)) return nullptr;                                        \
      return new DriverClass(__VA_ARGS__);                                                       \
    } catch (...) {                                                                              \
      return nullptr;                                                                            \
    }                                                                                            \
  }
