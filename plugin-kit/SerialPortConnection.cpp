#include "plugin-kit/SerialPortConnection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "plugin-kit/KitHost.hpp"

namespace zirido {
namespace {

constexpr std::string_view kSkippedNamePrefixes[] = {"iPhone", "Bluetooth", "iPad"};

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\0' || static_cast<unsigned char>(c) > 0x7f; });
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

bool convertible(std::string_view text, StringEncoding encoding) {
  return encoding == StringEncoding::ASCII ? isAscii(text) : isUtf8(text);
}

std::optional<std::string> entry(const SerialPortDescription& description, const char* key) {
  const auto it = description.find(key);
  if (it == description.end()) return std::nullopt;
  return it->second;
}

// Waits for input until `deadline`. 1: readable (or hung up: the next read tells), 0: time-out.
int waitForInput(int fd, double deadline) {
  for (;;) {
    const double remaining = deadline - CurrentTimeInSeconds();
    if (remaining <= 0) return 0;
    const double ms = std::ceil(remaining * 1000.0);
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    // A descriptor poll cannot wait on reads as gone at the next read.
    return ready != 0 ? 1 : 0;
  }
}

}  // namespace

std::optional<std::vector<SerialPortDescription>> SerialPortConnection::availableSerialPorts() {
  SerialIterator iterator;
  if (createSerialIterator(&iterator) != 0) return std::nullopt;
  std::vector<SerialPortDescription> ports;
  while (const SerialService* service = SerialIteratorNext(&iterator)) {
    const std::string tty = getRegistryStringForObject(service, kTTYDeviceKey).value_or("");
    // A port without a name (or with one that is not ASCII) cannot be picked by its name.
    if (tty.empty()) continue;
    if (std::any_of(std::begin(kSkippedNamePrefixes), std::end(kSkippedNamePrefixes),
                    [&](std::string_view prefix) { return tty.starts_with(prefix); })) {
      continue;
    }
    // On Linux a port has one device node: the dial-in and the call-out path are the same path.
    ports.push_back({{kSerialPortDeviceNameKey, tty},
                     {kSerialPortInputPortNameKey, getRegistryStringForObject(service, kDialinDeviceKey).value_or("")},
                     {kSerialPortOutputPortNameKey,
                      getRegistryStringForObject(service, kCalloutDeviceKey).value_or("")}});
  }
  return ports;
}

int SerialPortConnection::createSerialIterator(SerialIterator* iterator) { return CreateSerialIterator(iterator); }

std::optional<std::string> SerialPortConnection::getRegistryStringForObject(const SerialService* service,
                                                                            const char* propertyName) {
  if (!service || !propertyName) return std::nullopt;
  // The shared buffer of GetRegistryString is copied out at once.
  std::string value = GetRegistryString(service, propertyName);
  if (value.empty()) return std::nullopt;
  return value;
}

SerialPortConnectionError SerialPortConnection::errorWithMessage(std::string message, std::int64_t code) {
  return {kSerialPortConnectionErrorDomain, code, std::move(message)};
}

std::shared_ptr<SerialPortConnection> SerialPortConnection::initWithDictionary(
    const SerialPortDescription& description) {
  if (!entry(description, kSerialPortDeviceNameKey) || !entry(description, kSerialPortInputPortNameKey)) {
    return nullptr;
  }
  return std::shared_ptr<SerialPortConnection>(new SerialPortConnection(description));
}

SerialPortConnection::SerialPortConnection(const SerialPortDescription& description)
    : inputPortName_(entry(description, kSerialPortInputPortNameKey).value_or("")),
      outputPortName_(entry(description, kSerialPortOutputPortNameKey).value_or("")),
      deviceName_(entry(description, kSerialPortDeviceNameKey).value_or("")),
      readBuffer_(std::make_unique<std::uint8_t[]>(kReadBufferBytes)) {}

SerialPortConnection::~SerialPortConnection() { close(); }

bool SerialPortConnection::open(SerialPortConnectionError* error) {
  const auto fail = [&](std::string message, std::int64_t code) {
    if (error) *error = errorWithMessage(std::move(message), code);
    return false;
  };
  if (isOpen_) return fail(format("Ports on device '%@' are already open!", deviceName_), kSerialPortAlreadyOpenError);
  if (inputPortName_.empty() || !isAscii(inputPortName_)) {
    return fail(format("Incorrect input port name for device '%@'!", deviceName_), kSerialPortIncorrectNameError);
  }
  // Never the program's controlling terminal, never inherited by a child.
  int fd = ::open(inputPortName_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == 0) {
    // 0 stands for "no port": move the port out of its way.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  if (fd > 0 && !::isatty(fd)) {
    // A plain file or a folder named as a port would read as a router that never answers.
    ::close(fd);
    fd = -1;
  }
  if (fd <= 0) {
    return fail(format("Error opening input port on device '%@' (port might be already in use) !", deviceName_), fd);
  }
  openPortNumber_ = fd;
  isOpen_ = true;
  flushAll();
  return true;
}

void SerialPortConnection::close() {
  if (!isOpen_ || openPortNumber_ <= 0) return;
  ::close(openPortNumber_);
  isOpen_ = false;
}

bool SerialPortConnection::configureWithBaudRate(std::int32_t speed, char parity, std::int32_t dataBits,
                                                 std::int32_t stopBits, char flowControl) {
  const int fd = descriptor();
  if (fd < 1) return false;
  ConfigurePort(fd, speed, parity, dataBits, stopBits, flowControl);
  // ConfigurePort raised DTR: read the modem lines back to learn whether that worked. A port
  // without modem lines (a pseudo-terminal) has nothing to raise and is not a failure.
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) return errno == ENOTTY || errno == EINVAL;
  return (lines & TIOCM_DTR) != 0;
}

void SerialPortConnection::flushInput() {
  if (const int fd = descriptor(); fd >= 1) ::tcflush(fd, TCIFLUSH);
}

void SerialPortConnection::flushOutput() {
  if (const int fd = descriptor(); fd >= 1) ::tcflush(fd, TCOFLUSH);
}

void SerialPortConnection::flushAll() {
  if (const int fd = descriptor(); fd >= 1) ::tcflush(fd, TCIOFLUSH);
}

std::int32_t SerialPortConnection::availableBytes() {
  const int fd = descriptor();
  if (fd < 1) return 0;
  int waiting = 0;
  const int result = ::ioctl(fd, FIONREAD, &waiting);
  if (result != 0) {
    kit::log("Error in ioctl: %i", result);
    return 0;
  }
  return waiting;
}

bool SerialPortConnection::hasHungUp() const {
  const int fd = descriptor();
  if (fd < 1) return false;
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void SerialPortConnection::writeByte(std::uint8_t byte) { writeData({&byte, 1}); }

void SerialPortConnection::writeData(std::span<const std::uint8_t> data) {
  const int fd = descriptor();
  if (fd < 1 || data.empty()) return;
  // One write, without waiting and without looking at the result: a router that took nothing
  // shows as a missing answer.
  [[maybe_unused]] const ssize_t n = ::write(fd, data.data(), data.size());
}

void SerialPortConnection::writeString(std::string_view text, StringEncoding encoding) {
  if (!convertible(text, encoding)) return;
  writeData({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool SerialPortConnection::takeWaiting(Bytes& block, bool logCount) {
  // Reading at once, rather than asking how much is waiting first, tells a hang-up (end of file
  // or an error) from a wake-up with nothing to take. What one read takes is what was waiting.
  const ssize_t n = ::read(descriptor(), readBuffer_.get(), kReadBufferBytes);
  if (n > 0) {
    if (logCount) kit::log("%i bytes available (total = %li)", static_cast<int>(n), static_cast<long>(block.size()));
    block.insert(block.end(), readBuffer_.get(), readBuffer_.get() + n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool SerialPortConnection::readByte(std::uint8_t* byte) {
  const double deadline = CurrentTimeInSeconds() + readTimeout_;
  const int fd = descriptor();
  if (fd < 1 || !byte) return false;
  for (;;) {
    const ssize_t n = ::read(fd, byte, 1);
    if (n == 1) return true;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;  // gone
    if (!waitForInput(fd, deadline)) return false;
  }
}

std::optional<SerialPortConnection::Bytes> SerialPortConnection::readDataWithSize(std::int32_t size) {
  const double deadline = CurrentTimeInSeconds() + readTimeout_;
  const int fd = descriptor();
  if (fd < 1) return std::nullopt;
  Bytes block;
  const std::size_t wanted = size > 0 ? static_cast<std::size_t>(size) : 0;
  for (;;) {
    if (!takeWaiting(block, true)) break;
    if (block.size() >= wanted) break;
    if (!waitForInput(fd, deadline)) break;
  }
  return block;
}

std::optional<std::string> SerialPortConnection::readStringUntilString(std::string_view terminator,
                                                                       StringEncoding encoding) {
  const double deadline = CurrentTimeInSeconds() + readTimeout_;
  const int fd = descriptor();
  if (fd < 1) return std::nullopt;
  // The terminator in the encoding's bytes; one that cannot be converted is never met.
  const bool terminatorUsable = convertible(terminator, encoding);
  Bytes block;
  const auto endsWithTerminator = [&] {
    return block.size() >= terminator.size() &&
           std::equal(terminator.begin(), terminator.end(), block.end() - static_cast<std::ptrdiff_t>(terminator.size()),
                      [](char t, std::uint8_t b) { return static_cast<std::uint8_t>(t) == b; });
  };
  for (;;) {
    const std::size_t before = block.size();
    if (!takeWaiting(block, false)) break;
    const bool grew = block.size() > before;
    if (!terminator.empty()) {
      if (grew && terminatorUsable && endsWithTerminator()) break;
      if (!waitForInput(fd, deadline)) break;
    } else if (block.empty()) {
      if (!waitForInput(fd, deadline)) break;
    } else {
      // No terminator: what follows without a pause belongs to the same answer; a line quiet
      // for one pass (10 ms) ends it.
      if (!grew || !waitForInput(fd, std::min(deadline, CurrentTimeInSeconds() + 0.010))) break;
    }
  }
  if (block.empty()) return std::nullopt;
  std::string text(block.begin(), block.end());
  if (!convertible(text, encoding)) return std::nullopt;
  return text;
}

}  // namespace zirido
