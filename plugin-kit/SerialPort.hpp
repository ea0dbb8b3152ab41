#pragma once
// Serial port access: plain functions that list the machine's serial ports, open one by its
// TTY name, set its line parameters and read from it with time-outs. The application and
// every plug-in link their own copy.
//
// Which ports exist: the entries of /sys/class/tty that have a device behind them (TTY name =
// the entry's name, dial-in and call-out path = /dev/<name>), in name order, followed by the
// paths listed in ZIRIDO_EXTRA_SERIAL_PORTS (separated by ':'), each under its file name, for
// a symbolic link the link's own name. Extra paths that do not exist are not listed.
// ZIRIDO_SERIAL_SYSFS_DIR replaces /sys/class/tty (tests give an empty or a made-up folder).
//
// A port handle is a file descriptor; any value below 1 means "no port". Messages go to the
// console log through the kit's host (kit::log). No function throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <termios.h>

namespace zirido {

inline constexpr int kSerialPortListSlots = 10;      // names GetPortsList lists at most
inline constexpr int kSerialPortNameBytes = 40;      // bytes of one slot, NUL included
inline constexpr std::size_t kSerialPathLimit = 40;  // longest dial-in path accepted
inline constexpr std::size_t kRegistryStringBytes = 256;

inline constexpr const char* kTTYDeviceKey = "IOTTYDevice";
inline constexpr const char* kDialinDeviceKey = "IODialinDevice";
inline constexpr const char* kCalloutDeviceKey = "IOCalloutDevice";

// One serial port as enumeration finds it.
struct SerialService {
  std::string ttyName;
  std::string dialinPath;
  std::string calloutPath;
  // Where the device hangs in the device tree (its sysfs path), for the Bluetooth test.
  std::string devicePath;
};

struct SerialIterator {
  std::vector<SerialService> services;
  std::size_t next = 0;
};

// Starts an enumeration: 0 on success, else an error number. A missing sysfs folder is
// reported with one console line and leaves the extra ports only.
int CreateSerialIterator(SerialIterator* iterator);
// The next port, or nullptr at the end.
const SerialService* SerialIteratorNext(SerialIterator* iterator);

// The property ("IOTTYDevice", "IODialinDevice", "IOCalloutDevice") of `service` as a C
// string in a buffer of 256 bytes that the next call overwrites (one buffer per thread);
// empty when there is no such property.
const char* GetRegistryString(const SerialService* service, const char* propertyName);

// true unless the port is a Bluetooth serial port (its device sits under a Bluetooth bus, or
// it is an rfcomm port).
bool SerialPortIsNotBluetooth(const SerialService* service);

// The application's copy leaves Bluetooth ports out of GetPortsList and OpenPortByName; a
// plug-in's copy does not (the default).
void SetSkipsBluetoothPorts(bool skip);

// Opens the port whose TTY name is `ttyName` (compared byte for byte) read/write and
// non-blocking. -1 when there is no such port, the open fails, the path is not a terminal, or
// a port's dial-in path is longer than 40 characters.
int OpenPortByName(const char* ttyName);

// Fills up to 10 slots with TTY names and returns how many; -1 when a port's dial-in path is
// longer than 40 characters (the names written so far stay).
int GetPortsList(char portList[kSerialPortListSlots][kSerialPortNameBytes]);

// The terminal settings ConfigurePort applies: raw mode, the speed, and control flags made of
// CREAD, CLOCAL, the character size (5..8, anything else CS5), CSTOPB for 2 stop bits, PARENB
// (+PARODD) for parity 'E'/'e' ('O'/'o'), and the flow control: 'x' XON/XOFF with 0x11/0x13,
// 'c' and 'd' hardware flow control (CRTSCTS, the nearest Linux offers). `speedKnown` is false
// for a rate that has no termios speed; the record's speed is then left at zero.
struct termios MakePortSettings(int speed, char parity, int dataBits, int stopBits, char flowControl,
                                bool* speedKnown = nullptr);

// Applies MakePortSettings at once and raises DTR. A failed settings change prints
// "ioctl - TIOCSETA returned %d (errno %d)" and is otherwise ignored; so is a port without
// modem lines (a pseudo-terminal).
void ConfigurePort(int fd, int speed, char parity, int dataBits, int stopBits, char flowControl);

// Reads and discards whatever is waiting.
void FlushInPort(int fd);

// Bytes waiting to be read; 0 when that cannot be asked.
int AvailableBytes(int fd);

// Reads exactly `count` bytes within `timeoutSeconds`; true when all arrived. What did arrive
// stays in `buffer` either way. false at once for a descriptor below 1.
bool ReadBytes(int fd, std::int32_t count, void* buffer, double timeoutSeconds);

// Reads one byte at a time until `terminator` (stored and counted), `*count` bytes, or the
// time-out; writes the number read back to `*count`. true when the terminator arrived.
bool ReadBytesUntilCharacter(int fd, std::int32_t* count, void* buffer, std::uint8_t terminator, double timeoutSeconds);

// Reads what is waiting, up to `*count` bytes, without waiting; writes the number read back to
// `*count`. true when at least one byte was read.
bool ReadAvailableBytes(int fd, std::int32_t* count, void* buffer);

// Monotonic seconds.
double CurrentTimeInSeconds();

}  // namespace zirido
