#pragma once
// The steps every serial driver repeats around the serial port functions: open a port by its
// TTY name and configure it from the driver's line settings, flush, write, pause, read exactly
// N bytes or up to a terminator with a time-out, and close when the driver goes.
//
// A driver keeps its port in a `SerialPortReference` field named `_portReference`; its value
// is the descriptor (below 1: no port), as the serial port functions expect. Every step goes
// through a `SerialPortIo`, so that tests can record what a driver asks of the port or make
// the port fail at any step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zirido {

// What ConfigurePort is given: speed in baud; parity 'e'/'E' even, 'o'/'O' odd, anything else
// none; 5 to 8 data bits; 2 stop bits or 1; flow control 'x', 'c', 'd' or none ('n').
struct SerialLineSettings {
  int speed = 9600;
  char parity = 'n';
  int dataBits = 8;
  int stopBits = 1;
  char flowControl = 'n';
  bool operator==(const SerialLineSettings&) const = default;
};

// The pause between writing a command and reading its answer, the same in every protocol.
inline constexpr std::chrono::milliseconds kSerialCommandPause{20};

// One function per step of an exchange. The default passes each to the serial port functions
// (and to read/write/close); tests derive from it to record or to fail a step.
class SerialPortIo {
 public:
  virtual ~SerialPortIo() = default;
  virtual int open(const char* ttyName);
  virtual void configure(int fd, const SerialLineSettings& settings);
  virtual void flush(int fd);
  // Bytes written, or -1.
  virtual long write(int fd, const std::uint8_t* bytes, std::size_t count);
  virtual void pause(std::chrono::microseconds duration);
  virtual bool readBytes(int fd, std::int32_t count, std::uint8_t* buffer, double timeoutSeconds);
  virtual bool readBytesUntilCharacter(int fd, std::int32_t* count, std::uint8_t* buffer, std::uint8_t terminator,
                                       double timeoutSeconds);
  virtual void close(int fd);
};

// The port functions this copy of the kit uses; nullptr puts the real ones back. For tests:
// set it before the drivers that should use it run, and reset it when they are done.
void setSerialPortIo(SerialPortIo* io);
SerialPortIo& serialPortIo();

// A driver's open serial port; closes it when destroyed. Not locked: a driver's operations
// are serialised by its caller.
class SerialPortReference {
 public:
  SerialPortReference() = default;
  ~SerialPortReference();
  SerialPortReference(const SerialPortReference&) = delete;
  SerialPortReference& operator=(const SerialPortReference&) = delete;

  // The descriptor; 0 when no port is open.
  std::int32_t descriptor() const { return fd_; }
  bool isOpen() const { return fd_ > 0; }

  // Opens the port whose TTY name is `ttyName` and configures it. false, with nothing open,
  // when there is no such port or it cannot be opened (a name that is not plain ASCII names
  // no port). Does not log: each driver writes its own line.
  bool open(const std::string& ttyName, const SerialLineSettings& settings);
  void close();

  // Discards what is waiting, writes `command` in one write and pauses for the router. false
  // when no port is open or nothing was written (a partial write counts as sent).
  bool send(std::span<const std::uint8_t> command, std::chrono::microseconds pause = kSerialCommandPause);
  // Fills `buffer` completely within the time-out; false when fewer bytes arrived (those that
  // did stay in the buffer) or no port is open.
  bool readExactly(std::span<std::uint8_t> buffer, double timeoutSeconds);
  // The bytes up to and including `terminator`, at most `limit` of them, within the time-out;
  // nothing when the terminator did not arrive or no port is open.
  std::optional<std::vector<std::uint8_t>> readUntil(std::uint8_t terminator, std::int32_t limit,
                                                     double timeoutSeconds);

 private:
  std::int32_t fd_ = 0;
};

}  // namespace zirido
