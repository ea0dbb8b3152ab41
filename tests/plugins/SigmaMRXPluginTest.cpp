// The Sigma MRX plug-in, loaded from bin/Plugins by the application's own loader, driven
// against `router-sim serial sigma-mrx` on a pseudo-terminal.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <memory>
#include <thread>

#include "app/core/PluginLoader.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPluginName = "Sigma MRX 32x32";
constexpr const char* kStatusQuery = "rx 53 43 0d";
constexpr const char* kOK = "tx 0d 0a 4f 4b 0d";

fs::path pluginFolder() { return fs::path(ZIRIDO_BIN_DIR) / "Plugins"; }

// A 130-byte status frame in the simulator's hex, with output 1 on BCD `first` and the rest on
// input 1.
std::string statusFrameHex(const std::string& first, const std::string& start = "1f", const std::string& end = "0d",
                           int extraBytes = 0) {
  std::string hex = start;
  for (int i = 1; i < 97; ++i) hex += " 30";
  hex += " " + first;
  for (int i = 98; i < 129; ++i) hex += " 01";
  hex += " " + end;
  for (int i = 0; i < extraBytes; ++i) hex += " 0d";
  return hex;
}

TEST(SigmaMRXPluginModule, ExportsItsEntryPointsAndNamesTheVariantBaseClass) {
  void* handle = ::dlopen((pluginFolder() / (std::string(kPluginName) + ".so")).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto version = reinterpret_cast<ZiridoPluginApiVersionFunction>(::dlsym(handle, ZIRIDO_PLUGIN_VERSION_SYMBOL));
  auto base = reinterpret_cast<ZiridoPluginDriverBaseFunction>(::dlsym(handle, ZIRIDO_PLUGIN_DRIVER_BASE_SYMBOL));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(version(), ZIRIDO_PLUGIN_API_VERSION);
  EXPECT_EQ(base(), ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER);
  EXPECT_NE(::dlsym(handle, ZIRIDO_PLUGIN_FACTORY_SYMBOL), nullptr);
  // Its own copy of the kit stays private.
  EXPECT_EQ(::dlsym(handle, "_ZN6zirido3kit7setHostEPK18ZiridoHostServices"), nullptr);
  EXPECT_EQ(::dlsym(handle, "_ZN6zirido20SerialPortConnection20availableSerialPortsEv"), nullptr);
  ::dlclose(handle);
}

class SigmaMRXPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    std::ofstream(plain_) << "not a terminal\n";
    driver_ = loader_.load(pluginFolder(), kPluginName);
    ASSERT_NE(driver_, nullptr) << ::testing::PrintToString(log_.lines());
    token_ = center_.addObserver("Matrix Changed", nullptr, [this](const Notification&) {
      postedOn_ = std::this_thread::get_id();
      ++posted_;
    });
  }
  void TearDown() override {
    token_.reset();
    driver_.reset();
  }

  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serial", "sigma-mrx", "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
  }
  // Opens the simulator's port and makes the first refresh, as the application does.
  void openSim(std::vector<std::string> extra = {}) {
    startSim(std::move(extra));
    ASSERT_TRUE(driver_->openPort("sim-port")) << ::testing::PrintToString(log_.lines());
    slavePath_ = fs::read_symlink(link_).string();
    driver_->refresh();
    ASSERT_EQ(nextFrame(), kStatusQuery);
    ASSERT_TRUE(driver_->isConnected());
    posted_ = 0;
    log_.clear();
  }
  // The driver's own console lines, without the connection's "N bytes available" line of
  // every read pass.
  std::vector<std::string> driverLines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_.lines()) {
      if (line.find(" bytes available (total = ") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  std::string nextFrame() { return sim_->nextLineStartingWith("rx ").value_or("(no frame)"); }
  std::string nextReply() { return sim_->nextLineStartingWith("tx ").value_or("(no reply)"); }
  // Waits (boundedly) for `count` posts of "Matrix Changed".
  bool waitForPosts(int count) {
    for (int i = 0; i < 2000 && posted_ < count; ++i) std::this_thread::sleep_for(5ms);
    return posted_ >= count;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  fs::path plain_ = dir_ / "plain";
  fs::path bluetooth_ = dir_ / "Bluetooth-Modem";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS",
                               link_.string() + ":" + plain_.string() + ":" + bluetooth_.string()};
  ConsoleLog::Capture log_;
  NotificationCenter center_;
  PluginLoader loader_{center_};
  std::shared_ptr<MatrixZiridoer> driver_;
  std::unique_ptr<serialtest::RouterSim> sim_;
  std::string slavePath_;
  std::atomic<int> posted_{0};
  std::atomic<std::thread::id> postedOn_;
  ObserverToken token_;
};

TEST_F(SigmaMRXPluginTest, ANewDriverIsA32By32RouterClosedAndZeroed) {
  EXPECT_EQ(driver_->numberOfInputs(), 32);
  EXPECT_EQ(driver_->numberOfOutputs(), 32);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driver_->address(), 0);
  for (std::int32_t output = 0; output < 1024; ++output) ASSERT_EQ(driver_->outputState(output), 0);
  driver_->setAddress(-42);
  EXPECT_EQ(driver_->address(), -42);
}

TEST_F(SigmaMRXPluginTest, AClosedDriverSendsLogsAndPostsNothing) {
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driverLines().empty()) << ::testing::PrintToString(log_.lines());
}

TEST_F(SigmaMRXPluginTest, PortsThatAreNotListedOrCannotBeOpenedAreReported) {
  startSim();
  serialtest::TestPty bluetooth(bluetooth_);
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"no-such-port", "Could not find serial port with name: 'no-such-port'"},
      {"SIM-PORT", "Could not find serial port with name: 'SIM-PORT'"},
      {"", "Could not find serial port with name: ''"},
      // Such ports are never listed, although this one is a working terminal.
      {"Bluetooth-Modem", "Could not find serial port with name: 'Bluetooth-Modem'"},
      {"plain", "Could not open the serial port with name: 'plain' (Error: Error opening input port on device "
                "'plain' (port might be already in use) !)"},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_FALSE(driver_->openPort(c.name)) << c.name;
    EXPECT_FALSE(driver_->isOpen());
    EXPECT_EQ(driverLines(), std::vector<std::string>{c.line});
    driver_->refresh();
  }
  EXPECT_EQ(posted_, 0);
  EXPECT_EQ(serialtest::openDescriptorsTo(plain_.string()), 0);
  EXPECT_TRUE(driver_->openPort("sim-port"));
}

TEST_F(SigmaMRXPluginTest, OpeningConfiguresTheLineAndAsksNothingOfTheRouter) {
  startSim();
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected()) << "no exchange yet";
  EXPECT_EQ(posted_, 0);
  const auto seen = sim_->sync();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(std::none_of(seen->begin(), seen->end(), [](const std::string& l) { return l.starts_with("rx "); }))
      << ::testing::PrintToString(*seen);
  EXPECT_TRUE(driverLines().empty()) << ::testing::PrintToString(log_.lines());

  driver_->refresh();
  EXPECT_EQ(sim_->nextLineStartingWith("line "), "line 38400 8N1 xonxoff");
  EXPECT_EQ(nextFrame(), kStatusQuery);
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  // The simulator starts with output n on input n.
  for (std::int32_t o = 0; o < 32; ++o) EXPECT_EQ(driver_->outputState(o), o);
}

struct SwitchCase {
  std::int32_t output;
  std::int32_t input;
  const char* frame;
};

class SigmaMRXSwitchTest : public SigmaMRXPluginTest, public ::testing::WithParamInterface<SwitchCase> {};

// The switch answers first; the routing is read back 10 ms later on the host's thread.
TEST_P(SigmaMRXSwitchTest, AnAcceptedSwitchSendsTheCommandThenReadsTheRoutingBack) {
  openSim();
  const auto& c = GetParam();
  EXPECT_TRUE(driver_->ziridoOutput(c.output, c.input));
  EXPECT_EQ(nextFrame(), c.frame);
  EXPECT_EQ(nextReply(), kOK);
  EXPECT_EQ(nextFrame(), kStatusQuery) << "the refresh after the switch";
  ASSERT_TRUE(waitForPosts(1));
  EXPECT_NE(postedOn_.load(), std::this_thread::get_id()) << "posted by the deferred refresh, not by the switch";
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(c.output), c.input);
  EXPECT_TRUE(driverLines().empty()) << ::testing::PrintToString(log_.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigmaMRXSwitchTest,
    ::testing::Values(SwitchCase{0, 0, "rx 49 31 4f 31 0d"}, SwitchCase{31, 31, "rx 49 33 32 4f 33 32 0d"},
                      SwitchCase{2, 4, "rx 49 35 4f 33 0d"},
                      // Inputs 11 and 13 come back as the bytes 0x11 and 0x13, XON and XOFF.
                      SwitchCase{5, 10, "rx 49 31 31 4f 36 0d"}, SwitchCase{6, 12, "rx 49 31 33 4f 37 0d"},
                      SwitchCase{0, 31, "rx 49 33 32 4f 31 0d"}));

TEST_F(SigmaMRXPluginTest, ASwitchBeyondTheRouterIsRefusedBeforeTheWire) {
  openSim();
  const std::pair<std::int32_t, std::int32_t> beyond[] = {{32, 0}, {0, 32}, {-1, 0}, {0, -1}, {1023, 5}, {INT_MAX, 0}};
  for (const auto& [output, input] : beyond) {
    log_.clear();
    EXPECT_FALSE(driver_->ziridoOutput(output, input));
    EXPECT_EQ(driverLines(), std::vector<std::string>{"Switch refused: output index " + std::to_string(output) +
                                                     ", input index " + std::to_string(input) +
                                                     " is outside the router's 32 outputs and 32 inputs"});
  }
  const auto seen = sim_->sync();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(std::none_of(seen->begin(), seen->end(), [](const std::string& l) { return l.starts_with("rx "); }))
      << ::testing::PrintToString(*seen);
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(driver_->isConnected()) << "the router did nothing wrong";
}

struct FaultCase {
  const char* name;
  std::string control;  // the router's misbehaviour
  bool isSwitch;        // a switch of output 0 to input 4, else a refresh
  std::string line;     // the console line, "" for none
};

class SigmaMRXFaultTest : public SigmaMRXPluginTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SigmaMRXFaultTest, AFailedExchangeIsReportedKeepsTheTableAndTheNextOneWorks) {
  openSim();
  const auto& c = GetParam();
  ASSERT_TRUE(sim_->control(c.control));
  if (c.isSwitch) {
    EXPECT_FALSE(driver_->ziridoOutput(0, 4));
    EXPECT_EQ(nextFrame(), "rx 49 35 4f 31 0d");
  } else {
    driver_->refresh();
    EXPECT_EQ(nextFrame(), kStatusQuery);
  }
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  if (!c.line.empty()) {
    EXPECT_EQ(driverLines(), std::vector<std::string>{c.line});
  } else {
    EXPECT_TRUE(driverLines().empty()) << ::testing::PrintToString(log_.lines());
  }
  EXPECT_TRUE(driver_->isOpen()) << "the port stays open";
  for (std::int32_t o = 0; o < 32; ++o) ASSERT_EQ(driver_->outputState(o), o) << "the table keeps its contents";

  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 2));
  EXPECT_EQ(nextFrame(), "rx 49 33 4f 32 0d");
  ASSERT_TRUE(waitForPosts(2));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(1), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SigmaMRXFaultTest,
    ::testing::Values(
        FaultCase{"switch_answered_ER", "reply 0d 0a 45 52 0d", true,
                  "Command Failed (Response from matrix switcher was: <0d0a4552 0d>)"},
        FaultCase{"switch_OK_at_the_start", "reply 4f 4b 0d 0a 0d", true,
                  "Command Failed (Response from matrix switcher was: <4f4b0d0a 0d>)"},
        FaultCase{"frame_one_byte_long", ("reply " + statusFrameHex("01", "1f", "0d", 1)), false,
                  "Response Data Length = 131"},
        FaultCase{"frame_wrong_start", ("reply " + statusFrameHex("01", "1e")), false, ""},
        FaultCase{"frame_wrong_end", ("reply " + statusFrameHex("01", "1f", "0a")), false, ""},
        FaultCase{"frame_bad_bcd_digit", ("reply " + statusFrameHex("1a")), false,
                  "Status frame refused: output 1 reports 0x1a, which names no input of the router"},
        FaultCase{"frame_input_beyond_the_router", ("reply " + statusFrameHex("33")), false,
                  "Status frame refused: output 1 reports 0x33, which names no input of the router"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigmaMRXPluginTest, AnOutputReportedOnInputZeroReadsAsNoInput) {
  openSim();
  ASSERT_TRUE(sim_->control("reply " + statusFrameHex("00")));
  driver_->refresh();
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(0), -1);
  EXPECT_EQ(driver_->outputState(1), 0);
}

TEST_F(SigmaMRXPluginTest, OpeningAnOpenDriverIsRefusedAndThePortStaysUsable) {
  openSim();
  EXPECT_FALSE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  EXPECT_TRUE(driver_->ziridoOutput(1, 5));
  EXPECT_EQ(nextFrame(), "rx 49 36 4f 32 0d");
}

TEST_F(SigmaMRXPluginTest, ClosingKeepsTheConnectedFlagAndAllowsReopening) {
  openSim();
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  driver_->closePort();  // closing twice does nothing more
  EXPECT_FALSE(driver_->ziridoOutput(0, 4));
  driver_->refresh();
  EXPECT_EQ(posted_, 0);

  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(0, 5));
  // Nothing went out while the driver was closed: the next frame is this one.
  EXPECT_EQ(nextFrame(), "rx 49 36 4f 31 0d");
}

TEST_F(SigmaMRXPluginTest, DestroyingAnOpenDriverClosesItsPort) {
  openSim();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 1);
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
}

TEST_F(SigmaMRXPluginTest, AHangUpDuringARefreshClosesThePortWithOneLine) {
  openSim({"--hangup-after", "2"});
  const auto start = std::chrono::steady_clock::now();
  driver_->refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the 30-second read time-out";
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_EQ(driverLines(),
            (std::vector<std::string>{"Response Data Length = 0", "The serial port has gone away; closing it"}));
  EXPECT_EQ(posted_, 1);
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  EXPECT_FALSE(driver_->ziridoOutput(0, 5));
  EXPECT_EQ(posted_, 1);
  EXPECT_FALSE(driver_->openPort("sim-port")) << "the link went with the router";
}

TEST_F(SigmaMRXPluginTest, AKilledRouterFailsTheSwitchAndANewOneWorksAfterReopening) {
  openSim();
  sim_->kill(SIGKILL);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driverLines(), (std::vector<std::string>{"Command Failed (Response from matrix switcher was: <>)",
                                                    "The serial port has gone away; closing it"}));
  EXPECT_FALSE(driver_->isOpen());
  startSim();
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 1));
  EXPECT_EQ(nextFrame(), "rx 49 32 4f 32 0d");
}

}  // namespace
}  // namespace zirido
