#include "plugin-kit/SerialExchange.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "plugin-kit/SerialPort.hpp"

namespace zirido {
namespace {

std::atomic<SerialPortIo*> installedIo{nullptr};

// Port names are ASCII; anything else (or an embedded NUL) can name no port.
bool isPlainAscii(const std::string& name) {
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '\0' || static_cast<unsigned char>(c) > 0x7f; });
}

}  // namespace

int SerialPortIo::open(const char* ttyName) { return OpenPortByName(ttyName); }

void SerialPortIo::configure(int fd, const SerialLineSettings& s) {
  ConfigurePort(fd, s.speed, s.parity, s.dataBits, s.stopBits, s.flowControl);
}

void SerialPortIo::flush(int fd) { FlushInPort(fd); }

long SerialPortIo::write(int fd, const std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void SerialPortIo::pause(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

bool SerialPortIo::readBytes(int fd, std::int32_t count, std::uint8_t* buffer, double timeoutSeconds) {
  return ReadBytes(fd, count, buffer, timeoutSeconds);
}

bool SerialPortIo::readBytesUntilCharacter(int fd, std::int32_t* count, std::uint8_t* buffer, std::uint8_t terminator,
                                           double timeoutSeconds) {
  return ReadBytesUntilCharacter(fd, count, buffer, terminator, timeoutSeconds);
}

void SerialPortIo::close(int fd) { ::close(fd); }

void setSerialPortIo(SerialPortIo* io) { installedIo = io; }

SerialPortIo& serialPortIo() {
  static SerialPortIo real;
  SerialPortIo* io = installedIo;
  return io ? *io : real;
}

SerialPortReference::~SerialPortReference() { close(); }

bool SerialPortReference::open(const std::string& ttyName, const SerialLineSettings& settings) {
  if (isOpen()) return false;
  const int fd = isPlainAscii(ttyName) ? serialPortIo().open(ttyName.c_str()) : -1;
  if (fd < 1) return false;
  fd_ = fd;
  serialPortIo().configure(fd_, settings);
  return true;
}

void SerialPortReference::close() {
  if (!isOpen()) return;
  serialPortIo().close(fd_);
  fd_ = 0;
}

bool SerialPortReference::send(std::span<const std::uint8_t> command, std::chrono::microseconds pause) {
  if (!isOpen()) return false;
  // A late or stray byte from an earlier exchange must never pass for this command's answer.
  serialPortIo().flush(fd_);
  if (serialPortIo().write(fd_, command.data(), command.size()) < 1) return false;
  serialPortIo().pause(pause);
  return true;
}

bool SerialPortReference::readExactly(std::span<std::uint8_t> buffer, double timeoutSeconds) {
  if (!isOpen()) return false;
  return serialPortIo().readBytes(fd_, static_cast<std::int32_t>(buffer.size()), buffer.data(), timeoutSeconds);
}

std::optional<std::vector<std::uint8_t>> SerialPortReference::readUntil(std::uint8_t terminator, std::int32_t limit,
                                                                        double timeoutSeconds) {
  if (!isOpen() || limit < 1) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit));
  std::int32_t count = limit;
  if (!serialPortIo().readBytesUntilCharacter(fd_, &count, bytes.data(), terminator, timeoutSeconds)) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

}  // namespace zirido
