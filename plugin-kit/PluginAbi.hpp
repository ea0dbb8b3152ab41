#pragma once
// The contract between the application and a serial-router plug-in (a shared library in the
// "Plugins" folder). A plug-in exports two C functions:
//
//   int ziridoPluginApiVersion(void);        // must return ZIRIDO_PLUGIN_API_VERSION
//   zirido::CMatrixZiridoer* ziridoCreateDriver(const ZiridoHostServices* host);
//
// The factory returns a new driver that the caller owns (destroy it with delete, while the
// module is still loaded), or nullptr; it refuses a host table smaller than the one it was
// built with, with a console line. No exception ever crosses this boundary. The host services
// carry the application's notification centre, console log and deferred calls into the
// plug-in. This interface only ever grows at its end; every change of it, or of the layout of
// CMatrixZiridoer (checked where that class is declared), comes with a new version number.
//
// A plug-in whose driver derives from the variant base class SerialMatrixZiridoer (a driver
// that keeps a SerialPortConnection) exports a third function:
//
//   int ziridoPluginDriverBase(void);        // ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER
//
// Its factory is the same function; the pointer it returns is then that SerialMatrixZiridoer,
// converted with reinterpret_cast, and the application converts it back the same way. A
// plug-in without this function has a CMatrixZiridoer driver, as every plug-in before it. The
// two base classes declare their destructor and the thirteen operations as virtual functions in
// the same order, so that their virtual-call slots match; keep them in step. The `driver`
// handed to deferCall, and the object of the notifications a driver posts, is the pointer the
// factory returned.

#include <cstdint>

#define ZIRIDO_PLUGIN_API_VERSION 2
#define ZIRIDO_PLUGIN_VERSION_SYMBOL "ziridoPluginApiVersion"
#define ZIRIDO_PLUGIN_FACTORY_SYMBOL "ziridoCreateDriver"
#define ZIRIDO_PLUGIN_DRIVER_BASE_SYMBOL "ziridoPluginDriverBase"

// What ziridoPluginDriverBase answers: the base class of the factory's driver.
#define ZIRIDO_DRIVER_BASE_C_MATRIX_ZIRIDOER 0
#define ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER 1

namespace zirido {
class CMatrixZiridoer;
}

extern "C" {

typedef void (*ZiridoDeferredFunction)(void* argument);

struct ZiridoHostServices {
  std::uint32_t structSize;  // sizeof(ZiridoHostServices) of the host that filled it in
  void* context;
  // Posts a notification on the application's centre, synchronously on the calling thread.
  void (*postNotification)(void* context, const char* name, const void* object);
  // Writes one console line (without the timestamp prefix, which the host adds).
  void (*log)(void* context, const char* message);

  // Since interface 2. Runs call(argument) once, `delayMs` milliseconds from now on a thread
  // of the host, serialised with every other operation of `driver`. release(argument) follows
  // exactly once: after the call, or instead of it when the driver is destroyed first (then
  // while it is being destroyed). Neither runs once the driver is gone, both run while the
  // module is loaded. A driver the host does not know gets release at once.
  void (*deferCall)(void* context, const zirido::CMatrixZiridoer* driver, std::uint32_t delayMs,
                    ZiridoDeferredFunction call, ZiridoDeferredFunction release, void* argument) = nullptr;
};

typedef int (*ZiridoPluginApiVersionFunction)(void);
typedef int (*ZiridoPluginDriverBaseFunction)(void);
typedef zirido::CMatrixZiridoer* (*ZiridoCreateDriverFunction)(const ZiridoHostServices* host);
}
