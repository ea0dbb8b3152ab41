// The serial port object on pseudo-terminals the tests create: listing, opening and its
// errors, line settings, reads with time-outs counted from the start of the call, terminator
// reads split across writes, hang-ups and closing.

#include "plugin-kit/SerialPortConnection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Copies the characters of text byte for byte, with no encoding step, so non-ASCII input such as
// "caf\xc3\xa9" keeps its raw bytes.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Elapsed steady-clock time as fractional seconds, so time-out checks can compare directly against
// limits like 0.3 or 2.0.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes pieces to the router's side of a pseudo-terminal, one every `gap`, from its own thread.
class PieceWriter {
 public:
  // The thread starts inside the member initializer, so writing begins as soon as the object
  // exists; stop_ is declared before thread_ and is therefore already initialized when the lambda
  // first reads it through this.
  PieceWriter(serialtest::TestPty& pty, std::vector<Bytes> pieces, std::chrono::milliseconds gap)
      : thread_([&pty, pieces = std::move(pieces), gap, this] {
          for (const auto& piece : pieces) {
            // The gap is slept in 5 ms steps rather than at once, so a stop request is seen within
            // about 5 ms; a test that ends early does not wait out the rest of, say, 100 pieces at
            // 40 ms (4 s).
            for (auto waited = std::chrono::milliseconds(0); waited < gap && !stop_; waited += std::chrono::milliseconds(5)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Checked after each wait, so once stopping is asked for no further piece is sent.
            if (stop_) return;
            // Each piece goes out in one send, which is what lets the terminator tests split a
            // terminator across pieces.
            pty.send(piece);
          }
        }) {}
  // A PieceWriter is a local in a test body, so it is destroyed before the fixture's pty_; joining
  // here guarantees the thread never sends to a destroyed TestPty.
  ~PieceWriter() {
    stop_ = true;
    thread_.join();
  }
  // The running thread holds this, so the object must stay where it was built; copying is deleted.
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

 private:
  // Written by the destructor and read by the writer thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SerialPortConnectionTest : public ::testing::Test {
 protected:
  // dir_ and both environment overrides are members built before SetUp runs, so the listing
  // already points at the test folder when the TestPty creates its "sim-port" link there.
  void SetUp() override {
    serialtest::installKitHost();
    pty_ = std::make_unique<serialtest::TestPty>(dir_ / "sim-port");
  }

  // A connection to the test's pseudo-terminal, made from the class's own listing.
  std::shared_ptr<SerialPortConnection> listed(const std::string& name = "sim-port") {
    // An empty optional, or no entry with that device name, both give nullptr; callers ASSERT on
    // it.
    const auto ports = SerialPortConnection::availableSerialPorts();
    if (!ports) return nullptr;
    for (const auto& port : *ports) {
      // Builds the connection from the listing's own dictionary, so every test also checks that a
      // listed description is accepted.
      if (port.at(kSerialPortDeviceNameKey) == name) return SerialPortConnection::initWithDictionary(port);
    }
    return nullptr;
  }
  // The read time-out is set after a successful open; without it the 30 s default would make
  // time-out tests slow. Any failure gives nullptr and the error is dropped.
  std::shared_ptr<SerialPortConnection> opened(double readTimeout = 0.3) {
    auto connection = listed();
    if (!connection) return nullptr;
    SerialPortConnectionError error;
    if (!connection->open(&error)) return nullptr;
    connection->setReadTimeout(readTimeout);
    return connection;
  }
  // The first `count` bytes the router side receives (fewer if they do not come).
  Bytes received(std::size_t count) {
    // The wait's result is ignored: if fewer than count bytes arrive, the single read below
    // returns fewer, and a failed read (-1) leaves an empty vector.
    serialtest::waitForAvailable(pty_->master(), static_cast<int>(count));
    Bytes bytes(count);
    const ssize_t n = ::read(pty_->master(), bytes.data(), count);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

  // Declared first because members initialize in declaration order and the two ScopedEnv
  // initializers below use its path.
  serialtest::TempDir dir_;
  // The device tree is replaced by the empty temp folder, so only the extra port is listed and the
  // machine's own ports are never opened.
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  // One extra port; the last component of its path, "sim-port", becomes the listed device name.
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "sim-port").string()};
  std::unique_ptr<serialtest::TestPty> pty_;
  // Captures log output for the whole test, so later checks such as "7 bytes available (total =
  // 0)" see the messages produced during reads.
  ConsoleLog::Capture log_;
};

TEST_F(SerialPortConnectionTest, ListingLeavesOutPhonesTabletsAndBluetoothByTheStartOfTheirName) {
  std::vector<std::unique_ptr<serialtest::TestPty>> ptys;
  std::string list = (dir_ / "sim-port").string();
  // The vector keeps each TestPty alive while the listing is read.
  for (const char* name : {"Bluetooth-Incoming-Port", "MyBluetoothAdapter", "iPhone-Modem", "iPad-Sync", "usb-iPhone"}) {
    ptys.push_back(std::make_unique<serialtest::TestPty>(dir_ / name));
    list += ":" + (dir_ / name).string();
  }
  // Replaces the fixture's list for the rest of this test; sim-port stays first and the others
  // follow in the order written.
  serialtest::ScopedEnv extra("ZIRIDO_EXTRA_SERIAL_PORTS", list);
  const auto ports = SerialPortConnection::availableSerialPorts();
  ASSERT_TRUE(ports.has_value());
  std::vector<std::string> names;
  for (const auto& port : *ports) names.push_back(port.at(kSerialPortDeviceNameKey));
  // Three names starting with a phone, tablet or Bluetooth prefix are dropped; the two that
  // contain those words only later in the name are kept, and the order of the list is preserved.
  EXPECT_EQ(names, (std::vector<std::string>{"sim-port", "MyBluetoothAdapter", "usb-iPhone"}));
  // One device node on Linux: dial-in and call-out are the same path.
  const SerialPortDescription expected{{"deviceName", "sim-port"},
                                       {"inputPortName", (dir_ / "sim-port").string()},
                                       {"outputPortName", (dir_ / "sim-port").string()}};
  EXPECT_EQ(ports->front(), expected);
}

TEST_F(SerialPortConnectionTest, ANewConnectionIsClosedWithTheDefaultsAndTheDescriptionsNames) {
  const SerialPortDescription description{
      {"deviceName", "port"}, {"inputPortName", "/dev/in"}, {"outputPortName", "/dev/out"}};
  const auto connection = SerialPortConnection::initWithDictionary(description);
  // initWithDictionary only stores the names and does not touch the paths, so nonexistent devices
  // are accepted.
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->isOpen());
  // 0 means no descriptor yet; the open tests expect a value above 0 once a port is open.
  EXPECT_EQ(connection->openPortNumber(), 0);
  EXPECT_EQ(connection->writeTimeout(), 5.0);
  EXPECT_EQ(connection->readTimeout(), 30.0);
  EXPECT_EQ(connection->baudRate(), 38400);
  EXPECT_EQ(connection->dataBits(), 8);
  EXPECT_EQ(connection->stopBits(), 1);
  EXPECT_EQ(connection->flowControl(), 'n');
  EXPECT_EQ(connection->parity(), 'n');
  EXPECT_EQ(connection->deviceName(), "port");
  EXPECT_EQ(connection->inputPortName(), "/dev/in");
  EXPECT_EQ(connection->outputPortName(), "/dev/out");
  // A description the listing cannot have made gives nothing.
  EXPECT_EQ(SerialPortConnection::initWithDictionary({{"deviceName", "port"}}), nullptr);
  // Each of the two dictionaries lacks a different required key, and either gap alone gives
  // nullptr.
  EXPECT_EQ(SerialPortConnection::initWithDictionary({{"inputPortName", "/dev/in"}}), nullptr);
}

TEST_F(SerialPortConnectionTest, ErrorObjectsCarryTheDomainTheCodeAndTheMessage) {
  // Built without any connection; the same domain string is expected again in the open-failure
  // tests.
  const auto error = SerialPortConnection::errorWithMessage("Broken", -7);
  EXPECT_EQ(error.domain, "rod.arazadazider.evuvozAzovu");
  EXPECT_EQ(error.code, -7);
  EXPECT_EQ(error.localizedDescription, "Broken");
}

struct OpenFailureCase {
  const char* name;
  std::string inputPortName;  // relative names are under the test's folder
  // Every case in the table expects -1; the message is what distinguishes a bad name from a failed
  // open.
  std::int64_t code;
  const char* message;
};

class SerialPortConnectionOpenTest : public SerialPortConnectionTest,
                                     public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(SerialPortConnectionOpenTest, AFailedOpenGivesTheErrorAndLeavesTheConnectionClosed) {
  // Created for every case, but only the plain_file case uses it.
  std::ofstream(dir_ / "plain") << "not a terminal\n";
  const auto& c = GetParam();
  // Absolute, empty and non-ASCII names are used as written; any other name is joined to the test
  // folder, so "missing" becomes <dir>/missing.
  const std::string path = c.inputPortName.starts_with('/') || c.inputPortName.empty() ||
                                   static_cast<unsigned char>(c.inputPortName[0]) > 0x7f
                               ? c.inputPortName
                               : (dir_ / c.inputPortName).string();
  const auto connection = SerialPortConnection::initWithDictionary(
      {{"deviceName", "dev"}, {"inputPortName", path}, {"outputPortName", path}});
  ASSERT_NE(connection, nullptr);
  SerialPortConnectionError error;
  EXPECT_FALSE(connection->open(&error));
  EXPECT_EQ(error, (SerialPortConnectionError{"rod.arazadazider.evuvozAzovu", c.code, c.message}));
  EXPECT_FALSE(connection->isOpen());
  // Also checks that a null error pointer is accepted on failure.
  EXPECT_FALSE(connection->open(nullptr)) << "no error object asked for";
}

// A missing path and a regular file fail at the open itself with the same message; an empty or
// non-ASCII name is refused before any open, with a different message.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialPortConnectionOpenTest,
    ::testing::Values(
        OpenFailureCase{"missing_path", "missing", -1,
                        "Error opening input port on device 'dev' (port might be already in use) !"},
        OpenFailureCase{"plain_file", "plain", -1,
                        "Error opening input port on device 'dev' (port might be already in use) !"},
        OpenFailureCase{"not_ascii", "/dev/tty\xc3\xa9", -1, "Incorrect input port name for device 'dev'!"},
        OpenFailureCase{"empty", "", -1, "Incorrect input port name for device 'dev'!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortConnectionTest, OpeningTwiceIsRefusedWithCode910AndThePortStaysOpen) {
  const auto connection = listed();
  ASSERT_NE(connection, nullptr);
  // Pre-filled so the test can tell whether a successful open writes to the error object.
  SerialPortConnectionError untouched{"kept", 42, "kept"};
  ASSERT_TRUE(connection->open(&untouched));
  EXPECT_EQ(untouched, (SerialPortConnectionError{"kept", 42, "kept"})) << "success leaves the error alone";
  EXPECT_TRUE(connection->isOpen());
  EXPECT_GT(connection->openPortNumber(), 0);
  const int fd = connection->openPortNumber();

  SerialPortConnectionError error;
  // A second open of an already open connection fails with -910 and must neither replace nor add a
  // descriptor.
  EXPECT_FALSE(connection->open(&error));
  EXPECT_EQ(error, (SerialPortConnectionError{"rod.arazadazider.evuvozAzovu", -910,
                                              "Ports on device 'sim-port' are already open!"}));
  EXPECT_TRUE(connection->isOpen());
  EXPECT_EQ(connection->openPortNumber(), fd);
  // openDescriptorsTo counts this process's descriptors on the slave path; 1 shows the refused
  // open left nothing behind.
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 1);
}

TEST_F(SerialPortConnectionTest, OpeningFlushesWhatWasWaitingBefore) {
  const auto connection = listed();
  ASSERT_NE(connection, nullptr);
  // Bytes the router sent before anyone listened: a fresh open starts from an empty queue.
  const int early = ::open(pty_->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  pty_->send(bytesOf("stale"));
  // Waiting until all 5 bytes are queued makes sure the open below must discard them, not merely
  // run before they arrive.
  ASSERT_TRUE(serialtest::waitForAvailable(early, 5));
  ASSERT_TRUE(connection->open(nullptr));
  ::close(early);
  // 0 shows the open flushed the shared input queue, even though the early descriptor was closed
  // only after the open.
  EXPECT_EQ(connection->availableBytes(), 0);
}

TEST_F(SerialPortConnectionTest, ConfiguringSetsTheLineAndAClosedConnectionRefuses) {
  const auto connection = listed();
  ASSERT_NE(connection, nullptr);
  // Refused while the connection is closed.
  EXPECT_FALSE(connection->configureWithBaudRate(38400, 'n', 8, 1, 'x'));
  ASSERT_TRUE(connection->open(nullptr));
  // A pseudo-terminal has no modem lines: nothing to raise, and not a failure.
  EXPECT_TRUE(connection->configureWithBaudRate(19200, 'n', 8, 2, 'x'));
  struct termios t {};
  ASSERT_EQ(::tcgetattr(connection->openPortNumber(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  // Flow 'x' sets both IXON and IXOFF.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  // The stored settings are informative: configuring does not change them.
  EXPECT_EQ(connection->baudRate(), 38400);
  EXPECT_EQ(connection->stopBits(), 1);
  EXPECT_EQ(connection->flowControl(), 'n');
}

TEST_F(SerialPortConnectionTest, WritesReachTheRouterInOneGoAndUnconvertibleTextWritesNothing) {
  const auto connection = opened();
  ASSERT_NE(connection, nullptr);
  connection->writeByte(0x1f);
  connection->writeData(bytesOf("SC\r"));
  connection->writeString("I5O3\r", StringEncoding::ASCII);
  // Neither invalid string writes anything, so the expected stream is exactly the other four
  // writes joined; a stray byte would shift the comparison.
  connection->writeString("caf\xc3\xa9", StringEncoding::ASCII);  // not ASCII: nothing
  connection->writeString("\xff", StringEncoding::UTF8);           // not UTF-8: nothing
  connection->writeString("caf\xc3\xa9", StringEncoding::UTF8);
  const Bytes expected = bytesOf("\x1fSC\rI5O3\rcaf\xc3\xa9");
  EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(SerialPortConnectionTest, ReadDataTakesEverythingWaitingEvenBeyondTheWantedSize) {
  const auto connection = opened();
  ASSERT_NE(connection, nullptr);
  pty_->send(bytesOf("1234567"));
  // Waits until all 7 bytes are queued; otherwise the read might return after only the first 5
  // arrived.
  ASSERT_TRUE(serialtest::waitForAvailable(connection->openPortNumber(), 7));
  EXPECT_EQ(connection->availableBytes(), 7);
  // Asks for 5 but gets 7: each read takes everything queued, even beyond the wanted size.
  EXPECT_EQ(connection->readDataWithSize(5), bytesOf("1234567"));
  EXPECT_TRUE(log_.contains("7 bytes available (total = 0)"));
}

TEST_F(SerialPortConnectionTest, ReadDataCollectsPiecesUntilTheWantedSize) {
  const auto connection = opened(10.0);
  ASSERT_NE(connection, nullptr);
  // Pieces of 3, 2 and 2 bytes, 30 ms apart; the 10 s time-out means the read can only end by
  // reaching 7 bytes.
  PieceWriter writer(*pty_, {bytesOf("\x1f" "ab"), bytesOf("cd"), bytesOf("e\r")}, std::chrono::milliseconds(30));
  EXPECT_EQ(connection->readDataWithSize(7), bytesOf("\x1f" "abcde\r"));
  // The log traces the collection: 3 bytes arrive with 0 collected so far, then 2 more with 3
  // collected, and so on up to 7.
  EXPECT_TRUE(log_.contains("3 bytes available (total = 0)")) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(log_.contains("2 bytes available (total = 3)"));
}

// Bytes keep trickling in, one every 40 ms for seconds: the read still ends at its limit,
// counted from the start of the call, with what it collected.
TEST_F(SerialPortConnectionTest, AReadEndsAtItsLimitCountedFromTheStartOfTheCall) {
  const auto connection = opened(0.3);
  ASSERT_NE(connection, nullptr);
  // 100 single bytes, one every 40 ms, keep coming for about 4 s, while the read time-out is 0.3
  // s.
  PieceWriter writer(*pty_, std::vector<Bytes>(100, bytesOf("x")), std::chrono::milliseconds(40));
  const auto start = Clock::now();
  const auto block = connection->readDataWithSize(1000);
  const double took = secondsSince(start);
  ASSERT_TRUE(block.has_value());
  EXPECT_FALSE(block->empty());
  // 1000 bytes never arrive, so only the time-out can end the read, and it returns what it has
  // collected.
  EXPECT_LT(block->size(), 1000u);
  EXPECT_GE(took, 0.3);
  // Gaps of 40 ms are shorter than 0.3 s, so a limit restarted on each byte would never fire;
  // ending between 0.3 and 2 s shows the limit runs from the start of the call.
  EXPECT_LT(took, 2.0) << "a time-out restarted by every byte would last until the writer stops (4 s)";

  const auto lineStart = Clock::now();
  // The terminator read is bounded the same way: only 'x' bytes arrive, so the result never ends
  // in "\r", and value_or("") also covers an empty result.
  EXPECT_FALSE(connection->readStringUntilString("\r", StringEncoding::ASCII).value_or("").ends_with("\r"));
  EXPECT_LT(secondsSince(lineStart), 2.0);
}

TEST_F(SerialPortConnectionTest, ATimedOutReadGivesAnEmptyBlockAFailedByteAndNoString) {
  const auto connection = opened(0.2);
  ASSERT_NE(connection, nullptr);
  auto start = Clock::now();
  // On time-out the block read gives an empty vector, while the terminator read below gives
  // nullopt.
  EXPECT_EQ(connection->readDataWithSize(5), Bytes{}) << "an empty block, not nothing";
  EXPECT_GE(secondsSince(start), 0.2);
  start = Clock::now();
  std::uint8_t byte = 0;
  EXPECT_FALSE(connection->readByte(&byte));
  EXPECT_GE(secondsSince(start), 0.2);
  start = Clock::now();
  EXPECT_EQ(connection->readStringUntilString("\r", StringEncoding::ASCII), std::nullopt);
  EXPECT_GE(secondsSince(start), 0.2);
  // An empty terminator with nothing arriving also gives nullopt; its timing is not checked.
  EXPECT_EQ(connection->readStringUntilString("", StringEncoding::ASCII), std::nullopt);
}

TEST_F(SerialPortConnectionTest, ReadByteTakesOneByteAndLeavesTheRest) {
  const auto connection = opened();
  ASSERT_NE(connection, nullptr);
  // No wait before reading: readByte itself waits, up to the 0.3 s time-out, for the bytes to
  // arrive.
  pty_->send(bytesOf("OK"));
  std::uint8_t byte = 0;
  EXPECT_TRUE(connection->readByte(&byte));
  EXPECT_EQ(byte, 'O');
  EXPECT_TRUE(connection->readByte(&byte));
  EXPECT_EQ(byte, 'K');
  // The queue is empty now, so this read ends by time-out and fails.
  EXPECT_FALSE(connection->readByte(&byte));
}

struct TerminatorCase {
  const char* name;
  // Pieces are sent by a PieceWriter, so each one arrives in a single send.
  std::vector<std::string> pieces;  // written 30 ms apart
  std::string terminator;
  // nullopt means the read gives no string at all.
  std::optional<std::string> expected;
};

class SerialPortConnectionTerminatorTest : public SerialPortConnectionTest,
                                           public ::testing::WithParamInterface<TerminatorCase> {};

TEST_P(SerialPortConnectionTerminatorTest, TheStringEndsWithItsTerminatorWhateverThePieces) {
  const auto& c = GetParam();
  // A read that should end on a non-empty terminator gets 5 s, since it ends as soon as the
  // terminator arrives; every other case ends by time-out, so 0.4 s keeps it short while still
  // covering pieces 30 ms apart. For example, "OK\rX" does not end in "\r" and gets 0.4.
  const auto connection = opened(c.expected && c.expected->ends_with(c.terminator) && !c.terminator.empty() ? 5.0 : 0.4);
  ASSERT_NE(connection, nullptr);
  std::vector<Bytes> pieces;
  for (const auto& piece : c.pieces) pieces.push_back(bytesOf(piece));
  PieceWriter writer(*pty_, pieces, std::chrono::milliseconds(30));
  EXPECT_EQ(connection->readStringUntilString(c.terminator, StringEncoding::ASCII), c.expected);
}

// more_after_terminator returns at time-out because the block no longer ends in "\r"; not_ascii
// gives nullopt although its terminator did arrive.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialPortConnectionTerminatorTest,
    ::testing::Values(
        TerminatorCase{"whole", {"OK\r"}, "\r", "OK\r"},
        TerminatorCase{"byte_by_byte", {"O", "K", "\r"}, "\r", "OK\r"},
        TerminatorCase{"two_byte_terminator_split", {"OK\r", "\n"}, "\r\n", "OK\r\n"},
        TerminatorCase{"two_byte_terminator_split_three_ways", {"O", "K\r", "\n"}, "\r\n", "OK\r\n"},
        // A carriage return alone is not the two-byte terminator: the read waits for the rest.
        TerminatorCase{"half_a_terminator_then_text", {"A\r", "B", "\r\n"}, "\r\n", "A\rB\r\n"},
        // Bytes after the terminator in the same piece: the block no longer ends with it.
        TerminatorCase{"more_after_terminator", {"OK\rX"}, "\r", "OK\rX"},
        TerminatorCase{"no_terminator", {"OK"}, "\r", "OK"},
        TerminatorCase{"empty_terminator_takes_what_came", {"> "}, "", "> "},
        TerminatorCase{"not_ascii", {"\xc3\xa9\r"}, "\r", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortConnectionTest, AHangUpEndsAReadAtOnceWithWhatWasCollected) {
  // 20 s, so a return within the 10 s checked below can only come from the hang-up.
  const auto connection = opened(20.0);
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->hasHungUp());
  pty_->send(bytesOf("\x1f" "ab"));
  // The 3 bytes are queued before the read starts, so they are collected before the hang-up.
  ASSERT_TRUE(serialtest::waitForAvailable(connection->openPortNumber(), 3));
  std::thread hangUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty_->hangUp();
  });
  const auto start = Clock::now();
  // 130 bytes never come; the hang-up about 50 ms later ends the read with the 3 bytes it holds.
  const auto block = connection->readDataWithSize(130);
  hangUp.join();
  EXPECT_LT(secondsSince(start), 10.0) << "not the 20-second time-out";
  EXPECT_EQ(block, bytesOf("\x1f" "ab"));
  EXPECT_TRUE(connection->hasHungUp());
  std::uint8_t byte = 0;
  EXPECT_FALSE(connection->readByte(&byte));
  EXPECT_EQ(connection->readStringUntilString("\r", StringEncoding::ASCII), std::nullopt);
  EXPECT_LT(secondsSince(start), 10.0);
}

TEST_F(SerialPortConnectionTest, AClosedConnectionDoesNothingAndClosingTwiceClosesOnce) {
  const auto connection = opened();
  ASSERT_NE(connection, nullptr);
  const int fd = connection->openPortNumber();
  connection->close();
  EXPECT_FALSE(connection->isOpen());
  EXPECT_EQ(connection->openPortNumber(), fd) << "keeps its last value";
  // The descriptor is really closed, although its number is still reported.
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 0);

  // The descriptor number is free again and may be taken by anything else: a second close
  // must not close that.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, fd);
  connection->close();
  // F_GETFD returns -1 on a closed descriptor, which is how a second close of the stale number
  // would show.
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the second close closed someone else's descriptor";
  ::close(other);

  pty_->send(bytesOf("OK\r"));
  std::uint8_t byte = 0;
  EXPECT_FALSE(connection->readByte(&byte));
  // A closed connection gives nullopt here, unlike the empty block a timed-out read gives.
  EXPECT_EQ(connection->readDataWithSize(3), std::nullopt);
  EXPECT_EQ(connection->readStringUntilString("\r", StringEncoding::ASCII), std::nullopt);
  EXPECT_EQ(connection->availableBytes(), 0);
  EXPECT_FALSE(connection->configureWithBaudRate(38400, 'n', 8, 1, 'n'));
  EXPECT_FALSE(connection->hasHungUp());
  connection->writeString("I1O1\r", StringEncoding::ASCII);
  connection->flushAll();
  // Writing and flushing while closed did not reopen the port.
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 0);

  // A closed connection can be opened again.
  EXPECT_TRUE(connection->open(nullptr));
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 1);
}

TEST_F(SerialPortConnectionTest, DestroyingAnOpenConnectionClosesItsPort) {
  auto connection = opened();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 1);
  // Dropping the last shared_ptr runs the destructor, which must close the descriptor.
  connection.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(pty_->slavePath()), 0);
}

TEST_F(SerialPortConnectionTest, FlushingDiscardsWhatIsWaiting) {
  // A short 0.1 s time-out, because the final read is expected to time out.
  const auto connection = opened(0.1);
  ASSERT_NE(connection, nullptr);
  pty_->send(bytesOf("late"));
  ASSERT_TRUE(serialtest::waitForAvailable(connection->openPortNumber(), 4));
  connection->flushInput();
  EXPECT_EQ(connection->availableBytes(), 0);
  // Nothing is left to read, so the read times out and returns an empty block, not nullopt.
  EXPECT_EQ(connection->readDataWithSize(4), Bytes{});
}

}  // namespace
}  // namespace zirido
