#pragma once
// How kit code (drivers, serial port functions) reaches the application: notifications and
// console lines go through the host services handed to the plug-in's factory. Inside the
// application itself the host is installed at start-up. Without a host, lines go to stderr and
// notifications are dropped.

#include <string_view>

#include "plugin-kit/Format.hpp"
#include "plugin-kit/PluginAbi.hpp"

namespace zirido::kit {

// Keeps a copy of `host`; nullptr removes it.
void setHost(const ZiridoHostServices* host);

void postNotification(const char* name, const void* object);
void logLine(std::string_view message);

template <typename... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

}  // namespace zirido::kit

// Defines the two exported entry points of a plug-in whose driver class is `DriverClass`.
#define ZIRIDO_DEFINE_PLUGIN(DriverClass)                                                      \
  extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) {         \
    return ZIRIDO_PLUGIN_API_VERSION;                                                          \
  }                                                                                            \
  extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver( \
      const ZiridoHostServices* host) {                                                        \
    try {                                                                                      \
      zirido::kit::setHost(host);                                                              \
      return new DriverClass();                                                                \
    } catch (...) {                                                                            \
      return nullptr;                                                                          \
    }                                                                                          \
  }
