#pragma once
// The router driver as the whole application sees it, whatever the connection method.
//
// Thread safety: the state (flags, counts, routing table) is held in atomics, so readers on
// the HTTP threads and the GUI never see a torn value, and outputState() never reads outside
// the table. Each driver serialises its own operations (one lock per driver object), so a
// REST switch and a main-loop refresh never run two exchanges on one port at once. Drivers
// are owned through std::shared_ptr: a reader that holds one never touches a freed driver.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/NotificationCenter.hpp"

namespace zirido {

// Routing tables, label lists and lock lists all have room for this many entries.
inline constexpr std::int32_t kMaxPorts = 1024;
inline constexpr const char* kMatrixChangedNotification = "Matrix Changed";

// How long a switch asked for off the main loop waits for the router's answer to it (a
// Videohub's ACK, a line-protocol OK), in every driver that waits.
inline constexpr std::chrono::milliseconds kSwitchAnswerWait{2000};
inline constexpr const char* kRouterRefusedSwitchError = "The router refused the switch";
inline constexpr const char* kRouterDidNotAnswerError = "The router did not answer";
inline constexpr const char* kRouterLinkClosedError = "The connection to the router closed before it answered";

// What became of one switch as the driver knows it.
struct SwitchOutcome {
  bool made = false;
  std::string error;  // why not, in words for people; empty when the driver cannot say
};

class MatrixZiridoer : public std::enable_shared_from_this<MatrixZiridoer> {
 public:
  explicit MatrixZiridoer(NotificationCenter& center = NotificationCenter::defaultCenter());
  virtual ~MatrixZiridoer();
  MatrixZiridoer(const MatrixZiridoer&) = delete;
  MatrixZiridoer& operator=(const MatrixZiridoer&) = delete;

  virtual bool isOpen() const;
  virtual bool isConnected() const;
  // Opens the port or connection named by the setting of the connection method.
  virtual bool openPort(const std::string& name);
  virtual void closePort();
  virtual std::int32_t numberOfInputs() const;
  virtual std::int32_t numberOfOutputs() const;
  // The 0-based input feeding 0-based `output`; -1 for an index outside the table.
  virtual std::int32_t outputState(std::int32_t output) const;
  virtual void setAddress(std::int32_t address);
  virtual std::int32_t address() const;
  virtual void refresh();
  // Switches 0-based `output` to 0-based `input`; false when the switch could not be passed to
  // the router (a driver whose router answers later reports that answer by "Matrix Changed").
  virtual bool ziridoOutput(std::int32_t output, std::int32_t input);
  // True when ziridoOutput() only hands the switch to the driver's own loop and returns at
  // once, whatever the router does: such a switch may be made on a thread that must never
  // wait for a router.
  virtual bool switchesWithoutWaiting() const { return false; }
  // The switch that the REST API, scripts and the servers make: as ziridoOutput(), and a driver
  // that hears the router's answer waits for it (kSwitchAnswerWait at most, never on the main
  // loop) and says why a switch was not made.
  virtual SwitchOutcome switchOutput(std::int32_t output, std::int32_t input) { return {ziridoOutput(output, input), {}}; }
  // True when switchOutput(), called off the main loop, waits for the router's own answer to
  // the switch (a Videohub's ACK, a line-protocol OK, a KUMO's 2xx): the window then hands its
  // switches to it off the main loop and shows each as pending until that answer.
  virtual bool answersSwitches() const { return false; }
  // The router's own take mode, where it reports one (a Videohub's CONFIGURATION and TAKE MODE
  // blocks): whether a switch sent over the network waits for a Take at the router. Nothing
  // when the router has not said.
  virtual std::optional<bool> routerTakeMode() const { return std::nullopt; }
  // True when the router itself reports `output` locked by another of its clients (a
  // Videohub's "L"): a switch of it is refused before it is sent.
  virtual bool outputLockedByRouter(std::int32_t output) const {
    (void)output;
    return false;
  }

  // Optional operations of some drivers; the base answers "not supported".
  // Opens by a static address ("host" or "host:port"); false when not supported.
  virtual bool openPortWithIPAddress(const std::string& address);
  virtual bool supportsOpenWithIPAddress() const { return false; }
  // Names that the router itself gives its ports; nothing when it gives none.
  virtual std::optional<std::string> inputLabelAtIndex(std::int32_t index) const;
  virtual std::optional<std::string> outputLabelAtIndex(std::int32_t index) const;

  NotificationCenter& notificationCenter() const { return center_; }

 protected:
  // Posts "Matrix Changed" with this driver as the sender, on the calling thread.
  void postMatrixChanged();

  void setOpen(bool open) { _isOpen = open; }
  void setConnected(bool connected) { _isConnected = connected; }
  // Counts are kept within 0 .. kMaxPorts.
  void setNumberOfInputs(std::int32_t n);
  void setNumberOfOutputs(std::int32_t n);
  // Ignored for an output outside the table.
  void setOutputState(std::int32_t output, std::int32_t input);
  void fillOutputStates(std::int32_t input);

 private:
  NotificationCenter& center_;
  std::atomic<bool> _isOpen{false};
  std::atomic<bool> _isConnected{false};
  std::atomic<std::int32_t> _address{0};
  std::atomic<std::int32_t> _numberOfInputs{0};
  std::atomic<std::int32_t> _numberOfOutputs{0};
  std::array<std::atomic<std::int32_t>, kMaxPorts> _outputStates{};
};

}  // namespace zirido
