// Which ports exist, under which names, and the 10-name and 40-character rules. The device
// tree is replaced by a folder of the test (empty, or made up), so the machine's own serial
// ports (its console) are never listed or opened.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "plugin-kit/SerialPort.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

// result is GetPortsList's return value; names holds the non-empty slots it filled, and the two
// can differ (-1 with 10 names).
struct Listing {
  int result = 0;
  std::vector<std::string> names;
};

Listing listPorts() {
  char slots[kSerialPortListSlots][kSerialPortNameBytes];
  // Zeroed so unused slots start with a 0 byte and are skipped below.
  std::memset(slots, 0, sizeof slots);
  Listing listing;
  listing.result = GetPortsList(slots);
  for (const auto& slot : slots) {
    // Each filled slot is a 0-terminated name; slots are read up to the first empty one in each.
    if (slot[0]) listing.names.emplace_back(slot);
  }
  return listing;
}

std::string join(const std::vector<std::string>& paths) {
  std::string all;
  // Joins with ':', the separator the extra-port variable uses, with no leading colon: {"/a",
  // "/b"} gives "/a:/b".
  for (const auto& p : paths) all += (all.empty() ? "" : ":") + p;
  return all;
}

// A regular file, not a terminal: the listing still shows it, but OpenPortByName refuses it.
void touch(const fs::path& path) { std::ofstream(path) << "not a terminal\n"; }

class SerialPortListTest : public ::testing::Test {
 protected:
  void SetUp() override { serialtest::installKitHost(); }
  // The Bluetooth skip setting outlives a test, so it is reset here to keep later tests
  // unaffected.
  void TearDown() override { SetSkipsBluetoothPorts(false); }

  // Under /tmp to keep full paths short enough for the 40-character limit tests.
  serialtest::TempDir dir_{"/tmp"};
  serialtest::TempDir sysfs_;
  // An empty device tree, so only ports from the extra list appear.
  serialtest::ScopedEnv sysfsEnv_{"ZIRIDO_SERIAL_SYSFS_DIR", sysfs_.path().string()};
};

TEST_F(SerialPortListTest, TwelvePortsListTheFirstTenInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    // Names port100 to port111 all have the same length, so the listing order follows the order of
    // the list.
    const auto path = dir_ / ("port" + std::to_string(100 + i));
    touch(path);
    paths.push_back(path.string());
  }
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", join(paths));
  const Listing listing = listPorts();
  // Only ten slots exist: the 11th and 12th ports are left out without any error, and the result
  // is 10.
  EXPECT_EQ(listing.result, 10);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("port" + std::to_string(100 + i));
  EXPECT_EQ(listing.names, expected);
}

TEST_F(SerialPortListTest, ExtraPortsAreListedUnderTheirOwnNameAndMissingOnesLeftOut) {
  serialtest::TestPty pty(dir_ / "Router-A");
  touch(dir_ / "plain");
  // Empty entries (from "::" and the trailing ':') and the missing "gone" are skipped; the link is
  // listed under its own name and the plain file is kept, giving 2.
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", "::" + (dir_ / "gone").string() + ":" + pty.link().string() +
                                                               "::" + (dir_ / "plain").string() + ":");
  const Listing listing = listPorts();
  EXPECT_EQ(listing.result, 2);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"Router-A", "plain"}));
}

struct PathLengthCase {
  std::size_t length;
  int result;
};

class PathLimitTest : public SerialPortListTest, public ::testing::WithParamInterface<PathLengthCase> {};

TEST_P(PathLimitTest, LongestAcceptedDialInPathIs40Characters) {
  // The folder path plus its '/' separator.
  const std::size_t prefix = dir_.path().string().size() + 1;
  // The name must have at least two characters for the sized path to be built.
  ASSERT_LT(prefix + 1, GetParam().length) << "temporary folder too long for this test";
  const auto first = dir_ / "a";
  touch(first);
  // For a folder path of 11 characters the prefix is 12, so a length of 40 needs 28 'p'
  // characters.
  const auto sized = dir_ / std::string(GetParam().length - prefix, 'p');
  ASSERT_EQ(sized.string().size(), GetParam().length);
  touch(sized);
  const auto last = dir_ / "z";
  touch(last);
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", join({first.string(), sized.string(), last.string()}));
  const Listing listing = listPorts();
  // 39 and 40 list all three paths; 41 and 120 fail the listing with -1.
  EXPECT_EQ(listing.result, GetParam().result);
  // The names listed before the long path stay in the list.
  ASSERT_FALSE(listing.names.empty());
  EXPECT_EQ(listing.names.front(), "a");
}

INSTANTIATE_TEST_SUITE_P(Table, PathLimitTest,
                         ::testing::Values(PathLengthCase{39, 3}, PathLengthCase{40, 3}, PathLengthCase{41, -1},
                                           PathLengthCase{120, -1}));

// The long path is the 12th entry, after all ten slots are full, yet it still makes the result -1:
// the length check covers every entry, not only those stored.
TEST_F(SerialPortListTest, LongPathAfterTheTenthStillFailsTheListing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    paths.push_back((dir_ / ("p" + std::to_string(i))).string());
    touch(paths.back());
  }
  const auto longPath = dir_ / std::string(60, 'x');
  touch(longPath);
  paths.push_back(longPath.string());
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", join(paths));
  const Listing listing = listPorts();
  EXPECT_EQ(listing.result, -1);
  EXPECT_EQ(listing.names.size(), 10u);
}

TEST_F(SerialPortListTest, OpenPortByNameStopsAtALongPathBeforeTheMatch) {
  serialtest::TestPty before(dir_ / "before");
  const auto longPath = dir_ / std::string(60, 'x');
  touch(longPath);
  serialtest::TestPty after(dir_ / "after");
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS",
                              join({before.link().string(), longPath.string(), after.link().string()}));
  // Found because its entry comes before the long path.
  const int fd = OpenPortByName("before");
  EXPECT_GT(fd, 0);
  if (fd > 0) ::close(fd);
  // The long path stops the search before "after" is reached, and 567 shows it was never opened.
  EXPECT_EQ(OpenPortByName("after"), -1);
  EXPECT_EQ(serialtest::openDescriptorsTo(after.slavePath()), 0);
}

TEST_F(SerialPortListTest, OpenPortByNameMatchesExactlyAndOnlyTerminals) {
  serialtest::TestPty pty(dir_ / "Sony-Port");
  touch(dir_ / "plain");
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", join({pty.link().string(), (dir_ / "plain").string()}));

  // Matching is exact: case, a shorter prefix, a trailing space, an empty name and null all give
  // -1.
  EXPECT_EQ(OpenPortByName("sony-port"), -1);
  EXPECT_EQ(OpenPortByName("Sony-Por"), -1);
  EXPECT_EQ(OpenPortByName("Sony-Port "), -1);
  EXPECT_EQ(OpenPortByName(""), -1);
  EXPECT_EQ(OpenPortByName(nullptr), -1);
  EXPECT_EQ(OpenPortByName("plain"), -1) << "a file that is no terminal is no serial port";
  // The non-terminal file was not left open either.
  EXPECT_EQ(serialtest::openDescriptorsTo((dir_ / "plain").string()), 0);

  const int fd = OpenPortByName("Sony-Port");
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(::isatty(fd));
  EXPECT_EQ(serialtest::openDescriptorsTo(pty.slavePath()), 1);
  ::close(fd);
}

// A made-up device tree: entries with and without a device, some of them Bluetooth.
class DeviceTreeTest : public SerialPortListTest {
 protected:
  void addEntry(const std::string& name, const std::string& device) {
    fs::create_directories(sysfs_ / name);
    if (device.empty()) return;
    fs::create_directories(devices_ / device);
    fs::create_directory_symlink(devices_ / device, sysfs_ / name / "device");
  }
  // A separate folder, so the link targets lie outside the device tree folder.
  serialtest::TempDir devices_;
};

TEST_F(DeviceTreeTest, PortsWithADeviceInNaturalOrderThenExtraPorts) {
  addEntry("ttyS10", "pnp0/00:0a");
  addEntry("ttyS2", "pnp0/00:02");
  addEntry("tty1", "");
  addEntry("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
  addEntry("rfcomm0", "virtual/hci0/rfcomm");
  addEntry("ttyBT0", "pci0000:00/usb2/2-1/bluetooth/hci0/hci0:11");
  serialtest::TestPty pty(dir_ / "extra-port");
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", pty.link().string());

  Listing listing = listPorts();
  // Numbers inside names compare as numbers, so ttyS2 comes before ttyS10; tty1, which has no
  // device, is missing; the extra port comes after every device tree entry.
  EXPECT_EQ(listing.names, (std::vector<std::string>{"rfcomm0", "ttyBT0", "ttyS2", "ttyS10", "ttyUSB0", "extra-port"}));
  EXPECT_EQ(listing.result, 6);

  // The application's copy leaves Bluetooth ports out.
  SetSkipsBluetoothPorts(true);
  listing = listPorts();
  EXPECT_EQ(listing.names, (std::vector<std::string>{"ttyS2", "ttyS10", "ttyUSB0", "extra-port"}));
}

// Many PCs list a dozen ttyS places of which only one holds a UART: the empty places say
// "type 0" and must not push the real ports out of the ten slots.
TEST_F(DeviceTreeTest, UnpopulatedUartsAreLeftOutSoRealPortsFitTheTenSlots) {
  for (int i = 0; i < 12; ++i) {
    const std::string name = "ttyS" + std::to_string(i);
    addEntry(name, "serial8250/tty/" + name);
    // Only ttyS4 reports a nonzero type; the other eleven report 0 and are left out.
    std::ofstream(sysfs_ / name / "type") << (i == 4 ? "4\n" : "0\n");
  }
  addEntry("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");  // no type attribute
  addEntry("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0/ttyACM0");
  std::ofstream(sysfs_ / "ttyACM0" / "type") << "unreadable\n";  // not a number: kept
  serialtest::TestPty pty(dir_ / "extra-port");
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", pty.link().string());
  const Listing listing = listPorts();
  // ttyUSB0, which has no type file, and ttyACM0, whose type is not a number, are both kept, so
  // the four real ports fit the ten slots.
  EXPECT_EQ(listing.names, (std::vector<std::string>{"ttyACM0", "ttyS4", "ttyUSB0", "extra-port"}));
  EXPECT_EQ(listing.result, 4);
}

TEST_F(DeviceTreeTest, BluetoothPortsAreNeitherListedNorLengthCheckedWhenSkipped) {
  // "/dev/" plus this 37-character name is 42 characters, over 40, so the unskipped listing fails
  // with -1.
  addEntry("rfcomm0123456789012345678901234567890", "virtual/rfcomm");
  addEntry("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
  EXPECT_EQ(listPorts().result, -1);
  SetSkipsBluetoothPorts(true);
  const Listing listing = listPorts();
  // When skipped, the Bluetooth entry is dropped before its length is checked, so only ttyUSB0 is
  // counted.
  EXPECT_EQ(listing.result, 1);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"ttyUSB0"}));
}

TEST_F(DeviceTreeTest, ExtraLinkToAnRfcommDeviceIsBluetooth) {
  touch(dir_ / "rfcomm7");
  fs::create_symlink(dir_ / "rfcomm7", dir_ / "headset");
  touch(dir_ / "modem");
  SerialIterator iterator;
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS",
                              join({(dir_ / "headset").string(), (dir_ / "modem").string()}));
  // Called after the variable is set; the device tree is empty, so only the two extra entries come
  // out.
  ASSERT_EQ(CreateSerialIterator(&iterator), 0);
  const SerialService* headset = SerialIteratorNext(&iterator);
  const SerialService* modem = SerialIteratorNext(&iterator);
  ASSERT_NE(headset, nullptr);
  ASSERT_NE(modem, nullptr);
  EXPECT_EQ(SerialIteratorNext(&iterator), nullptr);
  EXPECT_FALSE(SerialPortIsNotBluetooth(headset));
  EXPECT_TRUE(SerialPortIsNotBluetooth(modem));
  // The name is the link's own file name, and both device paths are the link path, not its target.
  EXPECT_STREQ(GetRegistryString(headset, "IOTTYDevice"), "headset");
  EXPECT_EQ(std::string(GetRegistryString(headset, "IODialinDevice")), (dir_ / "headset").string());
  EXPECT_EQ(std::string(GetRegistryString(headset, "IOCalloutDevice")), (dir_ / "headset").string());
  // An unknown key or a null service gives an empty string rather than null.
  EXPECT_STREQ(GetRegistryString(headset, "IOSomethingElse"), "");
  EXPECT_STREQ(GetRegistryString(nullptr, "IOTTYDevice"), "");
}

TEST_F(DeviceTreeTest, DeviceTreeEntriesUseTheirDeviceNodes) {
  addEntry("ttyUSB3", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB3");
  SerialIterator iterator;
  ASSERT_EQ(CreateSerialIterator(&iterator), 0);
  const SerialService* service = SerialIteratorNext(&iterator);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(GetRegistryString(service, "IOTTYDevice"), "ttyUSB3");
  // Device tree entries use "/dev/" plus the entry's name for both paths.
  EXPECT_STREQ(GetRegistryString(service, "IODialinDevice"), "/dev/ttyUSB3");
  EXPECT_STREQ(GetRegistryString(service, "IOCalloutDevice"), "/dev/ttyUSB3");
}

TEST_F(SerialPortListTest, MissingDeviceTreeIsReportedAndExtraPortsStillWork) {
  // Overrides the fixture's tree with a folder that does not exist.
  serialtest::ScopedEnv noTree("ZIRIDO_SERIAL_SYSFS_DIR", (dir_ / "no-such-folder").string());
  serialtest::TestPty pty(dir_ / "still-here");
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", pty.link().string());
  ConsoleLog::Capture log;
  const Listing listing = listPorts();
  EXPECT_EQ(listing.result, 1);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"still-here"}));
  // The missing tree is logged with the number 2, and the extra ports are still listed.
  EXPECT_TRUE(log.contains("IOServiceGetMatchingServices returned 2")) << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace zirido
