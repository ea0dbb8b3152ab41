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
#include <cstdint>
#include <string>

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

  std::atomic<bool> _isOpen{false};
  std::atomic<bool> _isConnected{false};
  std::string _portName;  // reserved; no operation stores into it
  std::atomic<std::int32_t> _address{0};
  std::atomic<std::int32_t> _numberOfInputs{0};
  std::atomic<std::int32_t> _numberOfOutputs{0};
  std::array<std::atomic<std::int32_t>, kKitMaxPorts> _outputStates{};
};

}  // namespace zirido
