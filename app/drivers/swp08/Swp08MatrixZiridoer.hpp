#pragma once
// An SW-P-08 router over TCP ("host", "host:port"; port 2008 unless given) or on a serial
// port (a path such as /dev/ttyUSB0, a link to one, or a name from the machine's port list),
// driving one matrix and level of it. A serial line gets the protocol's framing: 8 data bits,
// 1 stop bit, at 38400 baud (the usual rate on RS-422; RS-232 links often run at 9600) without
// parity unless the settings say otherwise. Everything else is the same on both.
//
// The protocol does not report the router's size: the counts come from the settings. At each
// connection (and at each refresh) the driver asks for a tally dump of its matrix and level
// and for the source and destination names; the names are the router's labels, which the
// operator's own labels override. The router tells every client of every switch (CONNECTED),
// whoever made it: each is applied at once and announced by "Matrix Changed".
//
// Every message goes out alone and waits for the router's ACK (or NAK) before the next. A
// switch counts only when the router then reports that destination CONNECTED to that
// source; a NAK, another source, or no answer within kSwitchAnswerWait fails it, and the
// table keeps what the router last reported.
//
// Liveness: a link quiet for kQuietBeforeProbe is asked for the tally of the first
// destination; a message without ACK or NAK after kAnswerBound is a lost link, though no
// FIN, reset or write error ever came. A lost link closes the driver (not connected, one
// console line, "Matrix Changed"); reopening is the router controller's business.
//
// Threads: the socket or port, its timers and the message queue live on the main loop;
// operations may be called from any thread and hand their work to it. Owned by a
// std::shared_ptr.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/MatrixZiridoer.hpp"
#include "app/drivers/common/LinkLiveness.hpp"
#include "app/drivers/common/SwitchAnswer.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "plugin-kit/SerialExchange.hpp"

namespace zirido {

class DriverRegistry;
class SettingsStore;

struct Swp08Settings {
  int matrix = 0;  // as the router numbers them on the wire, from 0
  int level = 0;
  std::int32_t inputs = 16;
  std::int32_t outputs = 16;
  // The length of names asked for; nothing: names are not asked for.
  std::optional<swp08::NameLength> nameLength = swp08::NameLength::Twelve;
  // On a serial port.
  SerialLineSettings line{38400, 'n', 8, 1, 'n'};
};

// The settings of the SW-P-08 keys, each kept within what the protocol and the table allow
// (a speed the serial port functions do not know, or a parity other than none, even and odd,
// is replaced by the default, with a console line).
Swp08Settings swp08SettingsFrom(const SettingsStore& settings);

// The serial port an SW-P-08 router address names, as the port list names it: an absolute path
// that is a listed port's device (or leads to it through links), or a listed port's own name.
// Nothing for anything else, which is then taken as a network address.
std::optional<std::string> swp08SerialPortFor(const std::string& address);

class Swp08MatrixZiridoer : public MatrixZiridoer {
 public:
  static constexpr std::uint16_t kDefaultPort = 2008;
  static constexpr std::chrono::seconds kQuietBeforeProbe{3};
  static constexpr std::chrono::seconds kAnswerBound{5};
  // Messages waiting for the link; beyond this a switch is refused.
  static constexpr std::size_t kMaxQueued = 4096;

  Swp08MatrixZiridoer(RunLoop& loop, NotificationCenter& center, Swp08Settings settings);
  ~Swp08MatrixZiridoer() override;

  // For tests: the liveness bounds. Set before opening.
  void setLivenessBounds(std::chrono::milliseconds quiet, std::chrono::milliseconds answer) {
    liveness_.setBounds(quiet, answer);
  }

  // Stores the address and starts connecting (or opens the serial port); answers whether the
  // router is connected now (not yet, at the first opening): whether the router answers shows
  // in "Matrix Changed".
  bool openPort(const std::string& host) override;
  void closePort() override;
  // Asks again for the tally dump and the names; reconnects a link that has ended.
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  bool answersSwitches() const override { return true; }
  SwitchOutcome switchOutput(std::int32_t output, std::int32_t input) override;
  std::optional<std::string> inputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> outputLabelAtIndex(std::int32_t index) const override;

 private:
  struct Link;
  // A message waiting to go out, or gone out and waiting for its ACK.
  struct Outgoing {
    swp08::Bytes data;
    std::shared_ptr<SwitchAnswer> waiter;
    bool isConnect = false;
    int destination = -1;
    int source = -1;
  };
  // A connect the router ACKed, waiting for its CONNECTED.
  struct Acked {
    Outgoing connect;
    std::chrono::steady_clock::time_point at;
  };
  void onLoop(std::function<void(Swp08MatrixZiridoer&)> fn);
  void startLink();
  void startSerialLink(const std::string& address, const std::string& portName);
  // The link can carry messages: ask for everything and watch it.
  void linkUp(const std::shared_ptr<Link>& link);
  void closeLink();
  void linkLost(const std::shared_ptr<Link>& link, const std::string& consoleLine);
  void startRead(const std::shared_ptr<Link>& link);
  void received(const std::shared_ptr<Link>& link, std::size_t count);
  void take(const swp08::Message& message);
  void answered(bool ack);
  void queueMessage(Outgoing message);
  void sendNext();
  void writeBytes(swp08::Bytes bytes);
  void writeNext(const std::shared_ptr<Link>& link);
  void askForEverything();
  void checkLiveness(const std::shared_ptr<Link>& link);
  bool ours(const swp08::Message& message) const;

  RunLoop& loop_;
  const Swp08Settings settings_;
  mutable std::mutex hostMutex_;
  std::string host_;

  // Main loop only.
  std::shared_ptr<Link> link_;
  std::deque<Outgoing> queue_;
  std::optional<Outgoing> inFlight_;
  std::chrono::steady_clock::time_point sentAt_{};
  std::deque<Acked> acked_;
  bool failureSaid_ = false;
  LinkLiveness liveness_{kQuietBeforeProbe, kAnswerBound};

  mutable std::mutex labelsMutex_;
  std::array<std::optional<std::string>, kMaxPorts> inputLabels_;
  std::array<std::optional<std::string>, kMaxPorts> outputLabels_;
};

// Makes the driver of connection method 5 ("SW-P-08 router").
void registerSwp08Driver(DriverRegistry& registry);

}  // namespace zirido
