#pragma once
// An object-style serial port: one object per port, made from a description that the class
// itself lists, then opened, configured, flushed, written and read with time-outs of its own.
// Enumeration, line configuration and DTR are those of the serial port functions
// (SerialPort.hpp); this class adds the object, its error reports and its reads.
//
// Reads wait with poll() for input, never by sleeping in a loop. Every read's limit is
// `readTimeout`, counted from the start of the call. A port that hangs up (a pseudo-terminal
// whose other side closed, an adapter unplugged) ends a read at once with what was collected:
// nothing more can come, so waiting out the time-out would only hold the caller.
//
// One connection is used by one thread at a time; `isOpen` may be read from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-kit/SerialPort.hpp"

namespace zirido {

// A port as `availableSerialPorts` describes it: "deviceName" (the TTY name),
// "inputPortName" (the dial-in path, the one that is opened) and "outputPortName" (the call-out
// path).
using SerialPortDescription = std::map<std::string, std::string>;
inline constexpr const char* kSerialPortDeviceNameKey = "deviceName";
inline constexpr const char* kSerialPortInputPortNameKey = "inputPortName";
inline constexpr const char* kSerialPortOutputPortNameKey = "outputPortName";

inline constexpr const char* kSerialPortConnectionErrorDomain = "rod.arazadazider.evuvozAzovu";
inline constexpr std::int64_t kSerialPortAlreadyOpenError = -910;
inline constexpr std::int64_t kSerialPortIncorrectNameError = -1;

struct SerialPortConnectionError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  bool operator==(const SerialPortConnectionError&) const = default;
};

// The text encodings strings are written and read in.
enum class StringEncoding { ASCII, UTF8 };

class SerialPortConnection {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::size_t kReadBufferBytes = 1024;

  // Every port of the machine except those whose TTY name begins with "iPhone", "Bluetooth" or
  // "iPad" (or that have no TTY name), in enumeration order, without a limit on their number or path length. Nothing
  // when the enumeration cannot start.
  static std::optional<std::vector<SerialPortDescription>> availableSerialPorts();
  // Starts an enumeration (0 = success), as CreateSerialIterator.
  static int createSerialIterator(SerialIterator* iterator);
  // A copy of the service's string property; nothing when it has none.
  static std::optional<std::string> getRegistryStringForObject(const SerialService* service,
                                                               const char* propertyName);
  static SerialPortConnectionError errorWithMessage(std::string message, std::int64_t code);

  // A closed connection to the described port; nothing when the description lacks the TTY
  // name or the dial-in path.
  static std::shared_ptr<SerialPortConnection> initWithDictionary(const SerialPortDescription& description);

  ~SerialPortConnection();
  SerialPortConnection(const SerialPortConnection&) = delete;
  SerialPortConnection& operator=(const SerialPortConnection&) = delete;

  // Opens the dial-in path read/write, non-blocking, never as the controlling terminal, and
  // flushes both queues. false with `*error` filled in (when given) on failure; `*error` is
  // left alone on success.
  bool open(SerialPortConnectionError* error);
  // Closes the port if open; closing a closed connection does nothing.
  void close();
  // Applies the line settings as ConfigurePort does and raises DTR. false when closed, or when
  // the modem lines could not be written back (a failed settings change alone prints its line
  // and does not make this false).
  bool configureWithBaudRate(std::int32_t speed, char parity, std::int32_t dataBits, std::int32_t stopBits,
                             char flowControl);

  void flushInput();
  void flushOutput();
  void flushAll();
  // Bytes waiting to be read; 0 when closed or when that cannot be asked ("Error in ioctl: %i").
  std::int32_t availableBytes();
  // The port hung up (its other side closed, the device went away): nothing will come again.
  bool hasHungUp() const;

  // One write each, without waiting; nothing when closed.
  void writeByte(std::uint8_t byte);
  void writeData(std::span<const std::uint8_t> data);
  // A string that cannot be converted to the encoding writes nothing.
  void writeString(std::string_view text, StringEncoding encoding);

  // One byte within the read time-out; false when none came or the connection is closed.
  bool readByte(std::uint8_t* byte);
  // Collects until at least `size` bytes arrived (everything waiting is taken, so the block may
  // be longer) or the time-out passed (then it may be shorter, even empty). Nothing when closed.
  std::optional<Bytes> readDataWithSize(std::int32_t size);
  // Collects until the block ends with the terminator (kept in the result), or for an empty
  // terminator until a pass finds nothing more waiting after something arrived, or the time-out.
  // What was collected decoded in `encoding`; nothing when closed, when nothing arrived, or
  // when the bytes are not text in that encoding.
  std::optional<std::string> readStringUntilString(std::string_view terminator, StringEncoding encoding);

  double writeTimeout() const { return writeTimeout_; }
  void setWriteTimeout(double seconds) { writeTimeout_ = seconds; }
  double readTimeout() const { return readTimeout_; }
  void setReadTimeout(double seconds) { readTimeout_ = seconds; }
  std::int64_t baudRate() const { return baudRate_; }
  void setBaudRate(std::int64_t rate) { baudRate_ = rate; }
  std::int64_t dataBits() const { return dataBits_; }
  void setDataBits(std::int64_t bits) { dataBits_ = bits; }
  std::int64_t stopBits() const { return stopBits_; }
  void setStopBits(std::int64_t bits) { stopBits_ = bits; }
  char flowControl() const { return flowControl_; }
  void setFlowControl(char flow) { flowControl_ = flow; }
  char parity() const { return parity_; }
  void setParity(char parity) { parity_ = parity; }
  bool isOpen() const { return isOpen_; }
  const std::string& deviceName() const { return deviceName_; }
  const std::string& inputPortName() const { return inputPortName_; }
  const std::string& outputPortName() const { return outputPortName_; }
  std::int32_t openPortNumber() const { return openPortNumber_; }

 private:
  explicit SerialPortConnection(const SerialPortDescription& description);
  // The descriptor when open, else -1.
  int descriptor() const { return isOpen_ && openPortNumber_ > 0 ? openPortNumber_ : -1; }
  // Takes what is waiting (at most the read buffer's size) into `block`. false when the port
  // has gone away.
  bool takeWaiting(Bytes& block, bool logCount);

  double writeTimeout_ = 5.0;
  double readTimeout_ = 30.0;
  std::int64_t baudRate_ = 38400;
  std::int64_t dataBits_ = 8;
  std::int64_t stopBits_ = 1;
  char flowControl_ = 'n';
  char parity_ = 'n';
  std::string inputPortName_;
  std::string outputPortName_;
  std::string deviceName_;
  std::int32_t openPortNumber_ = 0;
  std::atomic<bool> isOpen_{false};
  std::unique_ptr<std::uint8_t[]> readBuffer_;
};

}  // namespace zirido
