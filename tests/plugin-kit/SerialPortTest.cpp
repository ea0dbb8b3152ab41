// Line settings, reads with time-outs and flushing, on pseudo-terminals the tests create.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "plugin-kit/SerialPort.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Control flags without the speed, which Linux keeps among them.
tcflag_t controlFlags(const struct termios& t) { return t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX); }

struct SettingsCase {
  const char* name;
  int dataBits;
  char parity;
  int stopBits;
  char flow;
  // Compared with ==, so any extra control flag fails the case.
  tcflag_t control;  // expected control flags, speed left out
  tcflag_t input;    // expected flow-control input flags
};

class PortSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(PortSettingsTest, ControlFlagsAreExactlyTheRequestedSet) {
  const auto& c = GetParam();
  bool speedKnown = false;
  // Builds settings without any descriptor; speedKnown reports whether 38400 mapped to a speed
  // constant.
  const struct termios t = MakePortSettings(38400, c.parity, c.dataBits, c.stopBits, c.flow, &speedKnown);
  EXPECT_TRUE(speedKnown);
  EXPECT_EQ(controlFlags(t), c.control);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.input);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  // Raw mode: no echo, no line editing, no signals, no output processing, 1 byte per read.
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  if (c.flow == 'x') {
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  }
}

// Parity letters work in either case; 9 data bits give CS5 like 5; 3 stop bits set no CSTOPB; flow
// 'c' and 'd' both give CRTSCTS.
INSTANTIATE_TEST_SUITE_P(
    Table, PortSettingsTest,
    ::testing::Values(SettingsCase{"8n1", 8, 'n', 1, 'n', CREAD | CLOCAL | CS8, 0},
                      SettingsCase{"7o1", 7, 'o', 1, 'n', CREAD | CLOCAL | CS7 | PARENB | PARODD, 0},
                      SettingsCase{"8O1", 8, 'O', 1, 'n', CREAD | CLOCAL | CS8 | PARENB | PARODD, 0},
                      SettingsCase{"6e2", 6, 'e', 2, 'n', CREAD | CLOCAL | CS6 | PARENB | CSTOPB, 0},
                      SettingsCase{"7E1", 7, 'E', 1, 'n', CREAD | CLOCAL | CS7 | PARENB, 0},
                      SettingsCase{"9 bits is CS5", 9, 'n', 1, 'n', CREAD | CLOCAL | CS5, 0},
                      SettingsCase{"5 bits", 5, 'n', 3, 'n', CREAD | CLOCAL | CS5, 0},
                      SettingsCase{"xonxoff", 8, 'n', 1, 'x', CREAD | CLOCAL | CS8, IXON | IXOFF},
                      SettingsCase{"cts", 8, 'n', 1, 'c', CREAD | CLOCAL | CS8 | CRTSCTS, 0},
                      SettingsCase{"dtr", 8, 'n', 1, 'd', CREAD | CLOCAL | CS8 | CRTSCTS, 0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and '_', so "9 bits is CS5" becomes
      // "9_bits_is_CS5".
      std::string name = info.param.name;
      for (auto& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(PortSettings, UnknownSpeedIsReported) {
  // Starts true, so false afterwards shows the call wrote it.
  bool speedKnown = true;
  MakePortSettings(12345, 'n', 8, 1, 'n', &speedKnown);
  EXPECT_FALSE(speedKnown);
}

// A port opened by name through the extra-port list, on a pseudo-terminal of the test.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::installKitHost();
    pty_ = std::make_unique<serialtest::TestPty>(dir_ / "kit-port");
    // Opened by link name through the extra list; the fixture relies on it being above 0.
    fd_ = OpenPortByName("kit-port");
    ASSERT_GT(fd_, 0);
  }
  void TearDown() override {
    // fd_ stays -1 if SetUp failed before opening, and is only closed when valid.
    if (fd_ > 0) ::close(fd_);
  }

  serialtest::TempDir dir_;
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "kit-port").string()};
  std::unique_ptr<serialtest::TestPty> pty_;
  int fd_ = -1;
};

TEST_F(SerialPortTest, ConfigurePortSettingsReadBackWherePseudoTerminalKeepsThem) {
  ConsoleLog::Capture log;
  ConfigurePort(fd_, 38400, 'n', 8, 2, 'x');
  struct termios t {};
  ASSERT_EQ(::tcgetattr(fd_, &t), 0);
  // Only these control flags are checked, as the test name says, those the pseudo-terminal keeps.
  EXPECT_EQ(controlFlags(t) & (CREAD | CLOCAL | CSIZE | CSTOPB | PARENB), CREAD | CLOCAL | CS8 | CSTOPB);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  // The pseudo-terminal has no modem lines: DTR cannot be raised, and that is no failure, so
  // nothing is printed.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  // Reconfiguring to 9600 with one stop bit and no flow control clears CSTOPB and both IXON and
  // IXOFF.
  ConfigurePort(fd_, 9600, 'n', 8, 1, 'n');
  ASSERT_EQ(::tcgetattr(fd_, &t), 0);
  EXPECT_EQ(controlFlags(t) & (CREAD | CLOCAL | CSIZE | CSTOPB), CREAD | CLOCAL | CS8);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(SerialPortTest, FailedSettingsChangeIsPrintedAndThePortStaysUsable) {
  ConsoleLog::Capture log;
  // No speed constant exists for 12345, so the settings change fails and is logged with its result
  // and errno.
  ConfigurePort(fd_, 12345, 'n', 8, 1, 'n');
  EXPECT_TRUE(log.contains("ioctl - TIOCSETA returned -1 (errno 22)")) << ::testing::PrintToString(log.lines());
  pty_->send({0x42});
  std::uint8_t byte = 0;
  EXPECT_TRUE(ReadBytes(fd_, 1, &byte, 5.0));
  EXPECT_EQ(byte, 0x42);
}

TEST_F(SerialPortTest, NoPortDescriptorIsNeverTouched) {
  ConsoleLog::Capture log;
  // Both 0 and -1 count as no port: nothing is done and nothing is logged.
  for (const int fd : {0, -1}) {
    ConfigurePort(fd, 12345, 'n', 8, 1, 'n');
    FlushInPort(fd);
    EXPECT_EQ(AvailableBytes(fd), 0);
  }
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

struct ReadCase {
  const char* name;
  Bytes sent;
  std::int32_t count;
  bool result;
  Bytes received;  // what the buffer holds afterwards
  int left;        // bytes still waiting afterwards
};

class ReadBytesTest : public SerialPortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBytesTest, ResultAndBuffer) {
  const auto& c = GetParam();
  ConfigurePort(fd_, 38400, 'n', 8, 1, 'n');
  pty_->send(c.sent);
  ASSERT_TRUE(serialtest::waitForAvailable(fd_, static_cast<int>(c.sent.size())));
  Bytes buffer(16, 0xee);
  EXPECT_EQ(ReadBytes(fd_, c.count, buffer.data(), 0.2), c.result);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.received.size())), c.received);
  EXPECT_EQ(buffer[c.received.size()], 0xee) << "wrote past what arrived";
  EXPECT_EQ(AvailableBytes(fd_), c.left);
}

// short stores both bytes but fails; more_waiting reads 3 and leaves 2; zero_count succeeds
// without reading; a negative count fails and reads nothing.
INSTANTIATE_TEST_SUITE_P(Table, ReadBytesTest,
                         ::testing::Values(ReadCase{"complete", {1, 2, 3}, 3, true, {1, 2, 3}, 0},
                                           ReadCase{"short", {1, 2}, 3, false, {1, 2}, 0},
                                           ReadCase{"absent", {}, 1, false, {}, 0},
                                           ReadCase{"more_waiting", {1, 2, 3, 4, 5}, 3, true, {1, 2, 3}, 2},
                                           ReadCase{"zero_count", {7}, 0, true, {}, 1},
                                           ReadCase{"negative_count", {7}, -1, false, {}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, ReadBytesCollectsBytesArrivingWhileItWaits) {
  // The second byte comes 50 ms after the first; ReadBytes keeps waiting and collects both within
  // its 10 s limit.
  std::thread router([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty_->send({0x84});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty_->send({0x85});
  });
  std::uint8_t reply[2] = {};
  EXPECT_TRUE(ReadBytes(fd_, 2, reply, 10.0));
  router.join();
  EXPECT_EQ(reply[0], 0x84);
  EXPECT_EQ(reply[1], 0x85);
}

// One read of a table: the bytes the router sent, the count asked for, and what the read
// function answers, counts and leaves waiting.
struct CountedReadCase {
  const char* name;
  Bytes sent;
  std::int32_t count;
  bool result;
  std::int32_t countAfter;
  int left;
};

class ReadTableTest : public SerialPortTest, public ::testing::WithParamInterface<CountedReadCase> {
 protected:
  // Sends the case's bytes, reads them with `read` and checks result, count and the rest.
  template <typename Read>
  void check(Read read) {
    const auto& c = GetParam();
    pty_->send(c.sent);
    ASSERT_TRUE(serialtest::waitForAvailable(fd_, static_cast<int>(c.sent.size())));
    Bytes buffer(32, 0xee);
    std::int32_t count = c.count;
    EXPECT_EQ(read(&count, buffer.data()), c.result);
    EXPECT_EQ(count, c.countAfter);
    // The first count bytes must equal the same prefix of what was sent.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Bytes(c.sent.begin(), c.sent.begin() + count));
    EXPECT_EQ(buffer[static_cast<std::size_t>(count)], 0xee) << "wrote past the bytes it counted";
    EXPECT_EQ(AvailableBytes(fd_), c.left);
  }
};

class ReadUntilTest : public ReadTableTest {};

TEST_P(ReadUntilTest, ResultCountAndRest) {
  check([&](std::int32_t* count, std::uint8_t* buffer) {
    return ReadBytesUntilCharacter(fd_, count, buffer, '\r', 0.2);
  });
}

// The terminator is counted and stored ("abc\r" gives 4, leaving 'x'); ten bytes without one fail
// and leave the '\r' waiting; a zero or negative count reads nothing and leaves both bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadUntilTest,
    ::testing::Values(
        CountedReadCase{"terminator_4th", {'a', 'b', 'c', '\r', 'x'}, 10, true, 4, 1},
        CountedReadCase{
            "no_terminator_in_10", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '\r'}, 10, false, 10, 1},
        CountedReadCase{"short_without_terminator", {'a', 'b'}, 10, false, 2, 0},
        CountedReadCase{"absent", {}, 10, false, 0, 0},
        CountedReadCase{"terminator_first", {'\r', 'a'}, 10, true, 1, 1},
        CountedReadCase{"zero_count_reads_nothing", {'a', '\r'}, 0, false, 0, 2},
        CountedReadCase{"negative_count_reads_nothing", {'a', '\r'}, -5, false, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadAvailableTest : public ReadTableTest {};

TEST_P(ReadAvailableTest, ResultCountAndRest) {
  check([&](std::int32_t* count, std::uint8_t* buffer) { return ReadAvailableBytes(fd_, count, buffer); });
}

// Reads at most count of the waiting bytes; nothing waiting, or a count of 0, fails with count 0.
INSTANTIATE_TEST_SUITE_P(Table, ReadAvailableTest,
                         ::testing::Values(CountedReadCase{"all_waiting", {1, 2, 3, 4, 5}, 10, true, 5, 0},
                                           CountedReadCase{"more_than_count", {1, 2, 3, 4, 5}, 3, true, 3, 2},
                                           CountedReadCase{"nothing", {}, 10, false, 0, 0},
                                           CountedReadCase{"zero_count", {1}, 0, false, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, ReadFunctionsOnNoPortReturnAtOnceWithoutTouchingAnything) {
  for (const int fd : {0, -1}) {
    Bytes buffer(4, 0xee);
    // A zero time-out, so any wait would be visible; count and buffer must come back unchanged.
    EXPECT_FALSE(ReadBytes(fd, 2, buffer.data(), 0.0));
    std::int32_t count = 3;
    EXPECT_FALSE(ReadBytesUntilCharacter(fd, &count, buffer.data(), '\r', 0.0));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(ReadAvailableBytes(fd, &count, buffer.data()));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(buffer, Bytes(4, 0xee));
  }
}

TEST_F(SerialPortTest, FlushInPortDiscardsEverythingWaiting) {
  pty_->send(Bytes(700, 0x55));
  ASSERT_TRUE(serialtest::waitForAvailable(fd_, 700));
  EXPECT_EQ(AvailableBytes(fd_), 700);
  FlushInPort(fd_);
  EXPECT_EQ(AvailableBytes(fd_), 0);
  pty_->send({0x84});
  std::uint8_t byte = 0;
  // After the flush, a newly sent byte is still read normally.
  EXPECT_TRUE(ReadBytes(fd_, 1, &byte, 5.0));
  EXPECT_EQ(byte, 0x84);
}

TEST_F(SerialPortTest, ReadsOnAVanishedPortFail) {
  pty_->send({1, 2});
  ASSERT_TRUE(serialtest::waitForAvailable(fd_, 2));
  pty_->hangUp();  // the hang-up also discards what was waiting
  std::uint8_t buffer[4] = {};
  EXPECT_FALSE(ReadBytes(fd_, 3, buffer, 5.0));
  std::int32_t count = 4;
  EXPECT_FALSE(ReadBytesUntilCharacter(fd_, &count, buffer, '\r', 5.0));
  // After a hang-up the count is set to 0, unlike the no-port case where it is left unchanged.
  EXPECT_EQ(count, 0);
  count = 4;
  EXPECT_FALSE(ReadAvailableBytes(fd_, &count, buffer));
  EXPECT_EQ(count, 0);
}

double monotonicSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds plus nanoseconds as one double, to compare against CurrentTimeInSeconds.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The clock is the monotonic one, not the wall clock (which a time change moves): its reading
// lies between two readings of CLOCK_MONOTONIC. A wall clock reads decades away from them.
TEST(SerialClock, CurrentTimeIsTheMonotonicClock) {
  for (int i = 0; i < 3; ++i) {
    const double before = monotonicSeconds();
    const double now = CurrentTimeInSeconds();
    const double after = monotonicSeconds();
    // A 1e-6 tolerance allows for rounding in the double conversions.
    EXPECT_GE(now, before - 1e-6);
    EXPECT_LE(now, after + 1e-6);
  }
}

}  // namespace
}  // namespace zirido
