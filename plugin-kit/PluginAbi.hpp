#pragma once
// The contract between the application and a serial-router plug-in (a shared library in the
// "Plugins" folder). A plug-in exports two C functions:
//
//   int ziridoPluginApiVersion(void);        // must return ZIRIDO_PLUGIN_API_VERSION
//   zirido::CMatrixZiridoer* ziridoCreateDriver(const ZiridoHostServices* host);
//
// The factory returns a new driver that the caller owns (destroy it with delete, while the
// module is still loaded), or nullptr. No exception ever crosses this boundary. The host
// services carry the application's notification centre and console log into the plug-in.
// This interface only ever grows at its end.

#include <cstdint>

#define ZIRIDO_PLUGIN_API_VERSION 1
#define ZIRIDO_PLUGIN_VERSION_SYMBOL "ziridoPluginApiVersion"
#define ZIRIDO_PLUGIN_FACTORY_SYMBOL "ziridoCreateDriver"

namespace zirido {
class CMatrixZiridoer;
}

extern "C" {

struct ZiridoHostServices {
  std::uint32_t structSize;  // sizeof(ZiridoHostServices) of the host that filled it in
  void* context;
  // Posts a notification on the application's centre, synchronously on the calling thread.
  void (*postNotification)(void* context, const char* name, const void* object);
  // Writes one console line (without the timestamp prefix, which the host adds).
  void (*log)(void* context, const char* message);
};

typedef int (*ZiridoPluginApiVersionFunction)(void);
typedef zirido::CMatrixZiridoer* (*ZiridoCreateDriverFunction)(const ZiridoHostServices* host);
}
