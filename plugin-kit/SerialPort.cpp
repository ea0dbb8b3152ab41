#include "plugin-kit/SerialPort.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "plugin-kit/KitHost.hpp"

namespace zirido {
namespace {

std::atomic<bool> skipsBluetooth{false};

std::string sysfsTtyDir() {
  const char* dir = std::getenv("ZIRIDO_SERIAL_SYSFS_DIR");
  return dir && *dir ? dir : "/sys/class/tty";
}

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool hasDevice(const std::string& entryDir) {
  struct stat st {};
  return ::lstat((entryDir + "/device").c_str(), &st) == 0;
}

// An unpopulated UART: the kernel lists a ttyS entry for every place a PC may have one, and
// says "type 0" for the places where none answered. Only the attribute file is read; the port
// itself is never opened.
bool isUnpopulatedUart(const std::string& entryDir) {
  std::FILE* file = std::fopen((entryDir + "/type").c_str(), "re");
  if (!file) return false;
  char text[32] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  if (n == 0) return false;
  char* end = nullptr;
  const long type = std::strtol(text, &end, 10);
  return end != text && (*end == '\0' || *end == '\n') && type == 0;
}

// The ports of the device tree: entries with a device behind them, in natural name order
// (ttyS2 before ttyS10), without the unpopulated UARTs.
bool addSysfsPorts(std::vector<SerialService>& services, int& error) {
  const std::string dir = sysfsTtyDir();
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    error = errno;
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (hasDevice(dir + "/" + name) && !isUnpopulatedUart(dir + "/" + name)) names.push_back(name);
  }
  ::closedir(handle);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) < 0; });
  for (const auto& name : names) {
    const std::string node = "/dev/" + name;
    services.push_back({name, node, node, realPathOf(dir + "/" + name + "/device")});
  }
  return true;
}

// Ports named by the user: pseudo-terminals, socat links, serial-over-IP adapters.
void addExtraPorts(std::vector<SerialService>& services) {
  const char* list = std::getenv("ZIRIDO_EXTRA_SERIAL_PORTS");
  if (!list) return;
  const std::string_view all(list);
  std::size_t start = 0;
  while (start <= all.size()) {
    auto end = all.find(':', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string path(all.substr(start, end - start));
    start = end + 1;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    // A link to a device of the tree inherits that device's place (for the Bluetooth test).
    const std::string target = realPathOf(path);
    std::string devicePath = target;
    if (target.starts_with("/dev/")) {
      const std::string entry = sysfsTtyDir() + "/" + lastComponent(target);
      if (hasDevice(entry)) devicePath = realPathOf(entry + "/device");
    }
    services.push_back({lastComponent(path), path, path, devicePath});
  }
}

// Copies a C string into `size` bytes, cut short if need be, always NUL-terminated.
void copyTruncated(char* to, std::size_t size, const char* from) {
  const std::size_t n = std::min(std::strlen(from), size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// Copies a registry string out of the shared buffer into a caller's buffer of 256 bytes.
void copyRegistryString(char (&to)[kRegistryStringBytes], const SerialService* service, const char* key) {
  copyTruncated(to, sizeof to, GetRegistryString(service, key));
}

bool skipped(const SerialService* service) { return skipsBluetooth && !SerialPortIsNotBluetooth(service); }

// What a wait for input found.
enum class Wait { Readable, TimedOut, HungUp };

// `afterEndOfFile`: the last read returned 0. A hung-up terminal reads 0 and polls readable
// with POLLHUP for ever; then nothing more will come.
Wait waitReadable(int fd, double deadline, bool afterEndOfFile) {
  for (;;) {
    const double remaining = deadline - CurrentTimeInSeconds();
    if (remaining <= 0) return Wait::TimedOut;
    const double ms = std::ceil(remaining * 1000.0);
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::HungUp;
    if (ready == 0) return Wait::TimedOut;
    const bool gone = p.revents & (POLLHUP | POLLERR | POLLNVAL);
    if ((p.revents & POLLIN) && !(gone && afterEndOfFile)) return Wait::Readable;
    if (gone) return Wait::HungUp;
  }
}

// A read that failed because nothing is waiting, as opposed to a port that is gone.
bool nothingWaiting(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// After a read gave nothing: waits for input until the deadline. false when waiting is over
// (the port is gone, or the deadline passed). A read that keeps returning 0 although the
// descriptor claims to be readable (end of a file) is paced at 1 ms instead of spinning.
bool waitAfterEmptyRead(int fd, double deadline, ssize_t n, bool& lastWaitReadable) {
  if (n == 0 && lastWaitReadable) {
    struct timespec pause {
      0, 1000000
    };
    ::nanosleep(&pause, nullptr);
  }
  const Wait wait = waitReadable(fd, deadline, n == 0);
  lastWaitReadable = wait == Wait::Readable;
  return wait == Wait::Readable;
}

struct SpeedCode {
  int rate;
  speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

int CreateSerialIterator(SerialIterator* iterator) {
  if (!iterator) return EINVAL;
  iterator->services.clear();
  iterator->next = 0;
  int error = 0;
  if (!addSysfsPorts(iterator->services, error)) {
    // Without the device tree (a container) the extra ports still work.
    kit::log("IOServiceGetMatchingServices returned %d", error);
  }
  addExtraPorts(iterator->services);
  return 0;
}

const SerialService* SerialIteratorNext(SerialIterator* iterator) {
  if (!iterator || iterator->next >= iterator->services.size()) return nullptr;
  return &iterator->services[iterator->next++];
}

const char* GetRegistryString(const SerialService* service, const char* propertyName) {
  thread_local char buffer[kRegistryStringBytes];
  buffer[0] = '\0';
  if (!service || !propertyName) return buffer;
  const std::string* value = nullptr;
  if (std::strcmp(propertyName, kTTYDeviceKey) == 0) value = &service->ttyName;
  if (std::strcmp(propertyName, kDialinDeviceKey) == 0) value = &service->dialinPath;
  if (std::strcmp(propertyName, kCalloutDeviceKey) == 0) value = &service->calloutPath;
  if (!value) return buffer;
  // Only ASCII converts; anything else reads as absent, as the platform's conversion does.
  if (std::any_of(value->begin(), value->end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return buffer;
  }
  const std::size_t n = std::min(value->size(), sizeof buffer - 1);
  std::memcpy(buffer, value->data(), n);
  buffer[n] = '\0';
  return buffer;
}

bool SerialPortIsNotBluetooth(const SerialService* service) {
  if (!service) return true;
  if (service->ttyName.starts_with("rfcomm")) return false;
  if (service->devicePath.find("/bluetooth/") != std::string::npos) return false;
  return !lastComponent(service->devicePath).starts_with("rfcomm");
}

void SetSkipsBluetoothPorts(bool skip) { skipsBluetooth = skip; }

int OpenPortByName(const char* ttyName) {
  if (!ttyName) return -1;
  SerialIterator iterator;
  if (CreateSerialIterator(&iterator) != 0) return -1;
  char tty[kRegistryStringBytes];
  char dialin[kRegistryStringBytes];
  char callout[kRegistryStringBytes];
  bool found = false;
  while (const SerialService* service = SerialIteratorNext(&iterator)) {
    if (skipped(service)) continue;
    copyRegistryString(tty, service, kTTYDeviceKey);
    copyRegistryString(dialin, service, kDialinDeviceKey);
    if (std::strlen(dialin) > kSerialPathLimit) return -1;
    copyRegistryString(callout, service, kCalloutDeviceKey);
    if (std::strcmp(tty, ttyName) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return -1;

  // Never the daemon's controlling terminal, never inherited by a child.
  int fd = ::open(dialin, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!::isatty(fd)) {
    ::close(fd);
    return -1;
  }
  if (fd == 0) {
    // 0 means "no port" to every function here: move the port out of the way.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

int GetPortsList(char portList[kSerialPortListSlots][kSerialPortNameBytes]) {
  if (!portList) return 0;
  SerialIterator iterator;
  if (CreateSerialIterator(&iterator) != 0) return 0;
  char tty[kRegistryStringBytes];
  char dialin[kRegistryStringBytes];
  char callout[kRegistryStringBytes];
  int listed = 0;
  while (const SerialService* service = SerialIteratorNext(&iterator)) {
    if (skipped(service)) continue;
    copyRegistryString(tty, service, kTTYDeviceKey);
    copyRegistryString(dialin, service, kDialinDeviceKey);
    if (std::strlen(dialin) > kSerialPathLimit) return -1;
    copyRegistryString(callout, service, kCalloutDeviceKey);
    if (listed < kSerialPortListSlots) {
      copyTruncated(portList[listed], kSerialPortNameBytes, tty);
      ++listed;
    }
  }
  return listed;
}

struct termios MakePortSettings(int speed, char parity, int dataBits, int stopBits, char flowControl,
                                bool* speedKnown) {
  struct termios settings;
  std::memset(&settings, 0, sizeof settings);
  ::cfmakeraw(&settings);

  // The control flags are replaced as a whole. Linux keeps the speed in them too, so the
  // speed is set afterwards.
  tcflag_t control = CREAD | CLOCAL;
  switch (dataBits) {
    case 6:
      control |= CS6;
      break;
    case 7:
      control |= CS7;
      break;
    case 8:
      control |= CS8;
      break;
    default:
      control |= CS5;
      break;
  }
  if (stopBits == 2) control |= CSTOPB;
  if (parity == 'E' || parity == 'e') control |= PARENB;
  if (parity == 'O' || parity == 'o') control |= PARENB | PARODD;
  if (flowControl == 'c' || flowControl == 'd') control |= CRTSCTS;
  settings.c_cflag = control;
  if (flowControl == 'x') {
    settings.c_iflag |= IXON | IXOFF;
    settings.c_cc[VSTART] = 0x11;
    settings.c_cc[VSTOP] = 0x13;
  }

  const auto known =
      std::find_if(std::begin(kSpeeds), std::end(kSpeeds), [&](const SpeedCode& s) { return s.rate == speed; });
  if (known != std::end(kSpeeds)) ::cfsetspeed(&settings, known->code);
  if (speedKnown) *speedKnown = known != std::end(kSpeeds);
  return settings;
}

void ConfigurePort(int fd, int speed, char parity, int dataBits, int stopBits, char flowControl) {
  if (fd < 1) return;
  bool speedKnown = false;
  const struct termios settings = MakePortSettings(speed, parity, dataBits, stopBits, flowControl, &speedKnown);
  // A rate without a termios speed would apply speed 0, which hangs the line up: refuse it
  // like any other failed settings change.
  const int result = speedKnown ? ::tcsetattr(fd, TCSANOW, &settings) : -1;
  const int error = speedKnown ? errno : EINVAL;
  if (result != 0) kit::log("ioctl - TIOCSETA returned %d (errno %d)", result, error);

  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) == 0) {
    lines |= TIOCM_DTR;
    ::ioctl(fd, TIOCMSET, &lines);
  }
}

void FlushInPort(int fd) {
  if (fd < 1) return;
  char discard[256];
  while (::read(fd, discard, sizeof discard) > 0) {
  }
}

int AvailableBytes(int fd) {
  if (fd < 1) return 0;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

bool ReadBytes(int fd, std::int32_t count, void* buffer, double timeoutSeconds) {
  const double start = CurrentTimeInSeconds();
  if (fd < 1 || count < 0 || (count > 0 && !buffer)) return false;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::int32_t got = 0;
  bool lastWaitReadable = false;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes + got, static_cast<std::size_t>(count - got));
    if (n > 0) {
      got += static_cast<std::int32_t>(n);
      if (got < count && CurrentTimeInSeconds() - start >= timeoutSeconds) break;
      continue;
    }
    if (n < 0 && !nothingWaiting(n)) break;  // the port is gone
    if (CurrentTimeInSeconds() - start >= timeoutSeconds) break;
    if (!waitAfterEmptyRead(fd, start + timeoutSeconds, n, lastWaitReadable)) break;
  }
  return got == count;
}

bool ReadBytesUntilCharacter(int fd, std::int32_t* count, void* buffer, std::uint8_t terminator,
                             double timeoutSeconds) {
  const double start = CurrentTimeInSeconds();
  if (fd < 1 || !count) return false;
  const std::int32_t limit = *count;
  if (limit <= 0 || !buffer) {
    // No room for even one byte.
    *count = 0;
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::int32_t got = 0;
  bool found = false;
  bool lastWaitReadable = false;
  for (;;) {
    const ssize_t n = ::read(fd, bytes + got, 1);
    if (n == 1) {
      if (bytes[got++] == terminator) {
        found = true;
        break;
      }
    } else if (n < 0 && !nothingWaiting(n)) {
      break;
    }
    if (CurrentTimeInSeconds() - start >= timeoutSeconds || got >= limit) break;
    if (n != 1 && !waitAfterEmptyRead(fd, start + timeoutSeconds, n, lastWaitReadable)) break;
  }
  *count = got;
  return found;
}

bool ReadAvailableBytes(int fd, std::int32_t* count, void* buffer) {
  if (fd < 1 || !count) return false;
  const std::int32_t limit = buffer ? *count : 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::int32_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, bytes + got, 1);
    if (n == 1) {
      ++got;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // nothing more waiting (or end of file: waiting for more would never end)
    }
  }
  *count = got;
  return got > 0;
}

double CurrentTimeInSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace zirido
