#pragma once
// The variant base class of a serial-router plug-in driver that keeps its port as a
// SerialPortConnection instead of a file descriptor. Towards the application it offers the
// same thirteen operations as CMatrixZiridoer, declared in the same order (see PluginAbi.hpp):
// `isOpen` answers the connection's own, `isConnected` answers `isPresent`. A plug-in whose
// driver derives from it defines its entry points with ZIRIDO_DEFINE_SERIAL_PLUGIN.
//
// The state is held in atomics, and the connection and the port description behind a lock, so
// that the application may read flags, counts and the routing table from any thread while the
// driver updates them. The application serialises the operations of one driver.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "plugin-kit/SerialPortConnection.hpp"

namespace zirido {

class SerialMatrixZiridoer {
 public:
  SerialMatrixZiridoer();
  // Releases nothing itself: a driver gives up its connection in its closePort, which its own
  // destructor calls while the port is open.
  virtual ~SerialMatrixZiridoer();
  SerialMatrixZiridoer(const SerialMatrixZiridoer&) = delete;
  SerialMatrixZiridoer& operator=(const SerialMatrixZiridoer&) = delete;

  // The thirteen operations, in CMatrixZiridoer's order.
  virtual bool isOpen() const;
  virtual bool isConnected() const;
  virtual bool openPort(const std::string& portName);
  virtual void closePort();
  virtual std::int32_t numberOfInputs() const;
  virtual std::int32_t numberOfOutputs() const;
  // An index outside 0..1023 answers -1.
  virtual std::int32_t outputState(std::int32_t output) const;
  virtual void setAddress(std::int32_t address);
  virtual std::int32_t address() const;
  virtual void refresh();
  virtual bool ziridoOutput(std::int32_t output, std::int32_t input);

  std::shared_ptr<SerialPortConnection> connection() const;
  void setConnection(std::shared_ptr<SerialPortConnection> connection);
  bool isPresent() const { return _isPresent; }
  void setIsPresent(bool present) { _isPresent = present; }
  SerialPortDescription serialPortInfo() const;
  void setSerialPortInfo(SerialPortDescription info);

 protected:
  // Posts "Matrix Changed" with this driver as the object.
  void postMatrixChanged();
  // Runs `call` after `delay` on a thread of the application, serialised with this driver's
  // other operations; dropped when the driver goes first. false when the application offers
  // no deferred calls (a driver then does the work at once).
  bool callLater(std::chrono::milliseconds delay, std::function<void()> call);
  // The key the application knows this driver by: the pointer its factory returned.
  const CMatrixZiridoer* hostKey() const { return reinterpret_cast<const CMatrixZiridoer*>(this); }

  mutable std::mutex _propertyMutex;  // guards `_connection` and `_serialPortInfo`
  std::shared_ptr<SerialPortConnection> _connection;
  std::atomic<bool> _isPresent{false};
  SerialPortDescription _serialPortInfo;
  std::atomic<std::int32_t> _numberOfInputs{0};
  std::atomic<std::int32_t> _numberOfOutputs{0};
  std::array<std::atomic<std::int32_t>, kKitMaxPorts> _outputStates{};
  std::atomic<std::int32_t> _address{0};
};

}  // namespace zirido

// Defines the three exported entry points of a plug-in whose driver class `DriverClass`
// derives from SerialMatrixZiridoer.
#define ZIRIDO_DEFINE_SERIAL_PLUGIN(DriverClass)                                                 \
  extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) {           \
    return ZIRIDO_PLUGIN_API_VERSION;                                                            \
  }                                                                                              \
  extern "C" __attribute__((visibility("default"))) int ziridoPluginDriverBase(void) {           \
    return ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER;                                            \
  }                                                                                              \
  extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver( \
      const ZiridoHostServices* host) {                                                          \
    try {                                                                                        \
      if (!zirido::kit::acceptHost(host)) return nullptr;                                        \
      zirido::SerialMatrixZiridoer* driver = new DriverClass();                                  \
      return reinterpret_cast<zirido::CMatrixZiridoer*>(driver);                                 \
    } catch (...) {                                                                              \
      return nullptr;                                                                            \
    }                                                                                            \
  }
