#pragma once
// The base class of every serial-router plug-in driver: the thirteen operations the
// application calls, with the base behaviour that drivers inherit. Construction is `init`,
// destruction `dealloc`; a driver's destructor closes its port when it is still open.
//
// The state is held in atomics so that the application may read flags, counts and the
// routing table from any thread while the driver updates them. The application serialises
// the operations of one driver; the kit itself takes no lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "plugin-kit/PluginAbi.hpp"

namespace zirido {

inline constexpr std::int32_t kKitMaxPorts = 1024;
inline constexpr const char* kKitMatrixChangedNotification = "Matrix Changed";

class CMatrixZiridoer {
 public:
  CMatrixZiridoer();
  virtual ~CMatrixZiridoer();
  CMatrixZiridoer(const CMatrixZiridoer&) = delete;
  CMatrixZiridoer& operator=(const CMatrixZiridoer&) = delete;

  virtual bool isOpen() const;
  virtual bool isConnected() const;
  virtual bool openPort(const std::string& portName);
  virtual void closePort();
  virtual std::int32_t numberOfInputs() const;
  virtual std::int32_t numberOfOutputs() const;
  // No range check beyond the table itself: an index outside 0..1023 answers -1.
  virtual std::int32_t outputState(std::int32_t output) const;
  virtual void setAddress(std::int32_t address);
  virtual std::int32_t address() const;
  virtual void refresh();
  virtual bool ziridoOutput(std::int32_t output, std::int32_t input);

 protected:
  // Posts "Matrix Changed" with this driver as the object.
  void postMatrixChanged();
  // Runs `call` after `delay` on a thread of the application, serialised with this driver's
  // other operations; dropped when the driver goes first. false when the application offers
  // no deferred calls (a driver then does the work at once).
  bool callLater(std::chrono::milliseconds delay, std::function<void()> call);

  std::atomic<bool> _isOpen{false};
  std::atomic<bool> _isConnected{false};
  std::string _portName;  // reserved; no operation stores into it
  std::atomic<std::int32_t> _address{0};
  std::atomic<std::int32_t> _numberOfInputs{0};
  std::atomic<std::int32_t> _numberOfOutputs{0};
  std::array<std::atomic<std::int32_t>, kKitMaxPorts> _outputStates{};

 private:
  friend struct CMatrixZiridoerLayout;
};

// The application and each plug-in are compiled apart, so this class's layout is part of the
// plug-in interface: a change of it needs a new ZIRIDO_PLUGIN_API_VERSION, recorded here.
struct CMatrixZiridoerLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static constexpr std::array<std::size_t, 9> kFields{
      sizeof(CMatrixZiridoer),
      alignof(CMatrixZiridoer),
      offsetof(CMatrixZiridoer, _isOpen),
      offsetof(CMatrixZiridoer, _isConnected),
      offsetof(CMatrixZiridoer, _portName),
      offsetof(CMatrixZiridoer, _address),
      offsetof(CMatrixZiridoer, _numberOfInputs),
      offsetof(CMatrixZiridoer, _numberOfOutputs),
      offsetof(CMatrixZiridoer, _outputStates),
  };
#pragma GCC diagnostic pop
};

#if defined(__x86_64__) || defined(__aarch64__)
static_assert(ZIRIDO_PLUGIN_API_VERSION == 2, "record CMatrixZiridoer's layout for the new plug-in interface below");
static_assert(CMatrixZiridoerLayout::kFields == std::array<std::size_t, 9>{4160, 8, 8, 9, 16, 48, 52, 56, 60},
              "CMatrixZiridoer's layout changed: raise ZIRIDO_PLUGIN_API_VERSION and record the new layout");
#endif

}  // namespace zirido
