// The three Triton plug-ins, loaded from bin/Plugins as the application loads them, driven
// against `router-sim serial triton` on a pseudo-terminal. The simulated router starts with
// its routing reversed (output 1 on the last input, and so on).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <fstream>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido {
namespace {

using serialtest::kOpenFailed;
using serialtest::kPortGone;
namespace fs = std::filesystem;

// Each model as its users and its router know it.
struct Variant {
  const char* typeName;
  const char* sim;  // router-sim's --variant
  std::int32_t size;
  const char* statusFailed;
  const char* switchFailed;
  bool logsSwitch;
};
const Variant k32{"Triton 32x32", "32x32", 32, "Refresh Command Failed!", "Zirido Command Failed!", true};
const Variant k64{"Triton 64x64", "64x64", 64, "Control Command Failed!", "Control Command Failed!", true};
const Variant k8{"Triton 8x8", "8x8", 8, "Control Command Failed!", "Control Command Failed!", false};
const Variant* const kVariants[] = {&k32, &k64, &k8};

std::string variantName(const Variant* v) { return std::string("triton_") + v->sim; }

class TritonPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  void TearDown() override {
    token_.reset();
    driver_.reset();
  }

  // Loads the plug-in of `variant` and makes one driver, its "Matrix Changed" posts counted.
  void load(const Variant& variant) {
    variant_ = &variant;
    module_ = std::make_unique<plugintest::PluginModule>(variant.typeName);
    ASSERT_NE(module_->handle(), nullptr) << ::dlerror();
    driver_ = module_->create();
    ASSERT_NE(driver_, nullptr);
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver_.get(),
                                                             [this](const Notification&) { ++posted_; });
  }
  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serial", "triton", "--variant", variant_->sim, "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
  }
  // Opens the driver on a fresh simulator; the opening's status query is taken off the
  // simulator's lines and the counters start from zero.
  void openSim(std::int32_t address = 0, std::vector<std::string> extra = {}) {
    startSim(std::move(extra));
    driver_->setAddress(address);
    ASSERT_TRUE(driver_->openPort("sim-port"));
    slavePath_ = fs::read_symlink(link_).string();
    exchange();
    posted_ = 0;
    log_.clear();
  }
  // What the simulator received and sent since the last look, "rx ..." and "tx ..." lines.
  std::vector<std::string> exchange() {
    std::vector<std::string> lines;
    for (const auto& line : sim_->sync().value_or(std::vector<std::string>{"(no sync)"}))
      if (line.starts_with("rx ") || line.starts_with("tx ") || line.starts_with("(")) lines.push_back(line);
    return lines;
  }
  bool showsReversedRouting() const {
    for (std::int32_t output = 0; output < variant_->size; ++output)
      if (driver_->outputState(output) != variant_->size - 1 - output) return false;
    return true;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string()};
  const Variant* variant_ = nullptr;
  std::unique_ptr<plugintest::PluginModule> module_;
  std::unique_ptr<CMatrixZiridoer> driver_;
  std::unique_ptr<serialtest::RouterSim> sim_;
  std::string slavePath_;
  int posted_ = 0;
  ObserverToken token_;
  ConsoleLog::Capture log_;
};

class TritonEveryModelTest : public TritonPluginTest, public ::testing::WithParamInterface<const Variant*> {};

TEST_P(TritonEveryModelTest, ModuleExportsOnlyItsEntryPoints) {
  plugintest::PluginModule module(GetParam()->typeName);
  ASSERT_NE(module.handle(), nullptr) << ::dlerror();
  auto version = reinterpret_cast<ZiridoPluginApiVersionFunction>(module.symbol(ZIRIDO_PLUGIN_VERSION_SYMBOL));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), ZIRIDO_PLUGIN_API_VERSION);
  EXPECT_NE(module.symbol(ZIRIDO_PLUGIN_FACTORY_SYMBOL), nullptr);
  EXPECT_EQ(module.symbol("_ZN6zirido14OpenPortByNameEPKc"), nullptr);
}

TEST_P(TritonEveryModelTest, NewDriverHasTheModelsSizeClosedAndZeroed) {
  load(*GetParam());
  EXPECT_EQ(driver_->numberOfInputs(), GetParam()->size);
  EXPECT_EQ(driver_->numberOfOutputs(), GetParam()->size);
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driver_->address(), 0);
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_->outputState(output), 0);
  // Closed: nothing is sent, logged or posted.
  EXPECT_FALSE(driver_->ziridoOutput(0, 1));
  driver_->refresh();
  driver_->closePort();
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

TEST_P(TritonEveryModelTest, OpeningConfiguresThePortAndReadsTheRoutersRouting) {
  load(*GetParam());
  startSim();
  EXPECT_FALSE(driver_->openPort("no-such-port"));
  EXPECT_EQ(log_.count(kOpenFailed), 1u);
  EXPECT_EQ(posted_, 0);
  driver_->setAddress(1);
  ASSERT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  EXPECT_TRUE(showsReversedRouting());
  // 19200 baud, 8 data bits, no parity, 1 stop bit, no flow control.
  EXPECT_EQ(sim_->nextLineStartingWith("line "), "line 19200 8N1 none");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), GetParam() == &k32 ? "rx c0 00" : "rx c1 00");
  // Opening an open driver is refused and the port stays in use.
  EXPECT_FALSE(driver_->openPort("sim-port"));
  EXPECT_EQ(serialtest::openDescriptorsTo(fs::read_symlink(link_).string()), 1);
  // Destroying an open driver closes its port.
  const std::string slave = fs::read_symlink(link_).string();
  token_.reset();
  driver_.reset();
  EXPECT_EQ(serialtest::openDescriptorsTo(slave), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, TritonEveryModelTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return variantName(info.param); });

struct SwitchCase {
  const char* name;
  const Variant* variant;
  std::int32_t address;
  std::int32_t output;
  std::int32_t input;
  std::vector<std::string> exchange;  // the simulator's rx/tx lines: commands, then the refresh
  std::vector<std::string> simOptions{};
};

// The table, then each case again against a router that sends its answers byte by byte at the
// line rate ("<case>_paced"): a driver that reads an answer before all of it has arrived, or
// leaves part of one to be read as the next, fails there.
std::vector<SwitchCase> withPacedPass(std::vector<SwitchCase> cases) {
  static std::deque<std::string> names;  // gtest keeps the names as given
  const std::size_t count = cases.size();
  for (std::size_t i = 0; i < count; ++i) {
    SwitchCase paced = cases[i];
    paced.simOptions.push_back("--pace");
    paced.name = names.emplace_back(std::string(paced.name) + "_paced").c_str();
    cases.push_back(std::move(paced));
  }
  return cases;
}

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class TritonSwitchTest : public TritonPluginTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(TritonSwitchTest, AcknowledgedSwitchChangesTheRoutersTableAndTheDriversAfterItsRefresh) {
  const SwitchCase& c = GetParam();
  load(*c.variant);
  openSim(c.address, c.simOptions);
  EXPECT_TRUE(driver_->ziridoOutput(c.output, c.input));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(posted_, 1);
  const auto lines = exchange();
  ASSERT_GE(lines.size(), c.exchange.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.exchange.size())), c.exchange);
  EXPECT_EQ(driver_->outputState(c.output), c.input);
  for (std::int32_t output = 0; output < c.variant->size; ++output) {
    if (output != c.output) {
      ASSERT_EQ(driver_->outputState(output), c.variant->size - 1 - output) << output;
    }
  }
  const std::vector<std::string> logged =
      c.variant->logsSwitch ? std::vector<std::string>{"Ziridoing output " + std::to_string(c.output) + " to input " +
                                                       std::to_string(c.input)}
                            : std::vector<std::string>{};
  EXPECT_EQ(log_.lines(), logged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TritonSwitchTest,
    ::testing::ValuesIn(withPacedPass({
        SwitchCase{"t32_address_1", &k32, 1, 3, 5, {"rx 90 03 05", "tx 90", "rx a0 03 05", "tx a0", "rx c0 00"}},
        SwitchCase{"t32_address_0_last_crosspoint",
                   &k32,
                   0,
                   31,
                   31,
                   {"rx 9f 1f 1f", "tx 9f", "rx af 1f 1f", "tx af", "rx cf 00"}},
        SwitchCase{"t64_address_2", &k64, 2, 63, 0, {"rx a2 3f 00", "tx a2", "rx c2 00"}},
        SwitchCase{"t64_address_15", &k64, 15, 0, 40, {"rx af 00 28", "tx af", "rx cf 00"}},
        SwitchCase{"t8_address_0", &k8, 0, 7, 1, {"rx 90 07 01", "tx 90", "rx a0 07 01", "tx a0", "rx c0 00"}},
        SwitchCase{"t8_address_17", &k8, 17, 2, 2, {"rx 91 02 02", "tx 91", "rx a1 02 02", "tx a1", "rx c1 00"}},
        // The maker's manual acknowledges each crosspoint with a 3-byte frame: acknowledgement
        // code and address, output, input. The status that follows is still read from its start.
        SwitchCase{"t32_three_byte_acknowledgement",
                   &k32,
                   1,
                   3,
                   5,
                   {"rx 90 03 05", "tx 80 03 05", "rx a0 03 05", "tx b0 03 05", "rx c0 00"},
                   {"--ack-bytes", "3"}},
        SwitchCase{"t64_three_byte_acknowledgement",
                   &k64,
                   2,
                   5,
                   40,
                   {"rx a2 05 28", "tx b2 05 28", "rx c2 00"},
                   {"--ack-bytes", "3"}},
        SwitchCase{"t8_three_byte_acknowledgement",
                   &k8,
                   0,
                   7,
                   1,
                   {"rx 90 07 01", "tx 80 07 01", "rx a0 07 01", "tx b0 07 01", "rx c0 00"},
                   {"--ack-bytes", "3"}},
        // Its output and input 30 ms after its first byte, after the driver's 20 ms wait behind
        // the command: still never taken for the start of the status reply.
        SwitchCase{"t64_three_byte_acknowledgement_in_two_parts",
                   &k64,
                   0,
                   9,
                   60,
                   {"rx a0 09 3c", "tx b0 09 3c", "rx c0 00"},
                   {"--ack-bytes", "3", "--gap-after", "1", "--gap-ms", "30"}}})),
    [](const auto& info) { return std::string(info.param.name); });

// A router that misbehaves during one call. The call is a switch of output 1 to input 2
// (0-based) or a refresh.
struct FaultCase {
  const char* name;
  const Variant* variant;
  std::vector<std::string> simOptions;  // from the start
  const char* control;                  // after opening; "" none
  bool isSwitch;
  bool switched;      // what the switch answers
  bool connected;     // afterwards
  const char* line;   // the failure line expected once, or ""
  bool keepsRouting;  // the table still shows the opening's routing
  bool portClosed;    // the driver closed a port that went away
};

class TritonFaultTest : public TritonPluginTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TritonFaultTest, FailureIsReportedTheTableKeptAndNothingHangs) {
  const FaultCase& c = GetParam();
  load(*c.variant);
  openSim(0, c.simOptions);
  if (*c.control) {
    ASSERT_TRUE(sim_->control(c.control));
  }
  if (c.isSwitch) {
    EXPECT_EQ(driver_->ziridoOutput(1, 2), c.switched);
  } else {
    driver_->refresh();
  }
  EXPECT_EQ(driver_->isConnected(), c.connected);
  EXPECT_EQ(posted_, 1) << "one \"Matrix Changed\", success or not";
  if (*c.line) {
    EXPECT_EQ(log_.count(c.line), 1u) << ::testing::PrintToString(log_.lines());
  }
  EXPECT_EQ(
      log_.count(c.variant->statusFailed) +
          (c.variant->switchFailed == std::string(c.variant->statusFailed) ? 0 : log_.count(c.variant->switchFailed)),
      *c.line ? 1u : 0u)
      << ::testing::PrintToString(log_.lines());
  if (c.keepsRouting) {
    EXPECT_TRUE(showsReversedRouting());
  }
  EXPECT_EQ(driver_->isOpen(), !c.portClosed);
  EXPECT_EQ(log_.count(kPortGone), c.portClosed ? 1u : 0u);
  if (c.portClosed) return;

  // The router behaves again: the next switch goes through.
  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_TRUE(driver_->ziridoOutput(0, 3));
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(0), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TritonFaultTest,
    ::testing::Values(
        // Silent: every read waits out the model's time-out.
        FaultCase{"t8_silent_refresh", &k8, {}, "silent", false, false, false, "Control Command Failed!", true, false},
        FaultCase{"t8_silent_switch", &k8, {}, "silent", true, false, false, "Control Command Failed!", true, false},
        FaultCase{"t64_silent_switch", &k64, {}, "silent", true, false, false, "Control Command Failed!", true, false},
        FaultCase{
            "t32_silent_refresh", &k32, {}, "silent", false, false, false, "Refresh Command Failed!", true, false},
        // One of the two acknowledgements is enough.
        FaultCase{"t32_first_ack_missing", &k32, {"--crosspoint-codes", "a"}, "", true, true, true, "", false, false},
        FaultCase{"t8_second_ack_missing", &k8, {"--crosspoint-codes", "9"}, "", true, true, true, "", false, false},
        // A status reply one byte short.
        FaultCase{"t8_short_status", &k8, {}, "short 23", false, false, false, "Control Command Failed!", true, false},
        FaultCase{
            "t64_short_status", &k64, {}, "short 191", false, false, false, "Control Command Failed!", true, false},
        FaultCase{
            "t32_short_status", &k32, {}, "short 95", false, false, false, "Refresh Command Failed!", true, false},
        // The switch is taken but the status reply that follows comes short.
        FaultCase{"t8_switch_then_short_status",
                  &k8,
                  {},
                  "short 23",
                  true,
                  true,
                  false,
                  "Control Command Failed!",
                  true,
                  false},
        // The switch is taken, but the status reply's entries carry codes the model does not
        // read: answered, and nothing stored, so the table still shows the old routing.
        FaultCase{"t64_wrong_codes", &k64, {}, "wrong-codes", true, true, true, "", true, false},
        FaultCase{"t8_wrong_codes", &k8, {}, "wrong-codes", true, true, true, "", true, false},
        FaultCase{"t32_wrong_codes", &k32, {}, "wrong-codes", true, true, true, "", true, false},
        // The port goes away in the middle of an exchange: closed, to be opened again.
        FaultCase{"t64_hangup_on_switch",
                  &k64,
                  {"--hangup-after", "2"},
                  "",
                  true,
                  false,
                  false,
                  "Control Command Failed!",
                  true,
                  true},
        FaultCase{"t8_hangup_on_second_command",
                  &k8,
                  {"--hangup-after", "3"},
                  "",
                  true,
                  true,
                  false,
                  "Control Command Failed!",
                  true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers in a reply beyond the router's size land in the 1024-entry table, never outside it.
struct OutOfRangeCase {
  const char* name;
  const Variant* variant;
  std::vector<std::uint8_t> firstEntries;
  std::uint8_t fillCode;  // the rest of the reply: entries with this code (one the model skips)
  std::vector<std::pair<std::int32_t, std::int32_t>> expected;  // output, input
};

class TritonOutOfRangeReplyTest : public TritonPluginTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(TritonOutOfRangeReplyTest, NumbersAreReducedIntoTheTable) {
  const OutOfRangeCase& c = GetParam();
  load(*c.variant);
  openSim();
  std::vector<std::uint8_t> reply = c.firstEntries;
  while (reply.size() < static_cast<std::size_t>(c.variant->size) * 3) {
    reply.insert(reply.end(), {static_cast<std::uint8_t>(c.fillCode << 4), 0x00, 0x00});
  }
  std::string hex;
  for (const auto byte : reply) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x ", byte);
    hex += buf;
  }
  ASSERT_TRUE(sim_->control("reply " + hex));
  driver_->refresh();
  EXPECT_TRUE(driver_->isConnected());
  for (const auto& [output, input] : c.expected) EXPECT_EQ(driver_->outputState(output), input) << output;
  EXPECT_EQ(driver_->outputState(-1), -1) << "nothing before the table";
  EXPECT_EQ(driver_->outputState(kKitMaxPorts), -1) << "nothing after it";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TritonOutOfRangeReplyTest,
    ::testing::Values(
        OutOfRangeCase{"t64_top_bits_masked", &k64, {0xA0, 0xFF, 0xFF, 0xA0, 0x50, 0x41}, 0x9, {{127, 127}, {80, 65}}},
        OutOfRangeCase{"t32_modulo_127", &k32, {0x90, 0xFF, 0xFE, 0xA0, 0x7F, 0x40}, 0xB, {{1, 0}, {0, 64}}},
        OutOfRangeCase{"t8_beyond_eight", &k8, {0x90, 0x7E, 0x7F, 0x90, 0x09, 0x0A}, 0xA, {{126, 0}, {9, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A switch with a number beyond the router's size would reach it as another crosspoint (7 bits
// of each index go out): it is refused before anything is sent.
struct BeyondCase {
  const Variant* variant;
  std::int32_t output;
  std::int32_t input;
};

class TritonBeyondSizeTest : public TritonPluginTest, public ::testing::WithParamInterface<BeyondCase> {};

TEST_P(TritonBeyondSizeTest, IsRefusedWithALineAndNeverSent) {
  const BeyondCase& c = GetParam();
  load(*c.variant);
  openSim(2);
  EXPECT_FALSE(driver_->ziridoOutput(c.output, c.input));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"Not switching output " + std::to_string(c.output) + " to input " +
                                     std::to_string(c.input) + ": the router has " + std::to_string(c.variant->size) +
                                     " outputs and " + std::to_string(c.variant->size) + " inputs"});
  EXPECT_EQ(exchange(), std::vector<std::string>{});
  EXPECT_TRUE(driver_->isConnected()) << "the router did nothing wrong";
  EXPECT_EQ(posted_, 0);
  EXPECT_TRUE(showsReversedRouting());
}

INSTANTIATE_TEST_SUITE_P(Table, TritonBeyondSizeTest,
                         ::testing::Values(BeyondCase{&k64, 70, 130}, BeyondCase{&k64, 64, 0}, BeyondCase{&k64, 0, 64},
                                           BeyondCase{&k32, 32, 0}, BeyondCase{&k32, 0, 160}, BeyondCase{&k8, 8, 0},
                                           BeyondCase{&k8, 0, 8}, BeyondCase{&k8, -1, 0}, BeyondCase{&k8, 0, -1},
                                           BeyondCase{&k8, 136, 1}),
                         [](const auto& info) {
                           const auto number = [](std::int32_t n) {
                             return n < 0 ? "minus" + std::to_string(-n) : std::to_string(n);
                           };
                           return variantName(info.param.variant) + "_output_" + number(info.param.output) + "_input_" +
                                  number(info.param.input);
                         });

// 32x32 counts addresses from 1: a router at address nibble 5 is reached with address 6.
TEST_F(TritonPluginTest, RouterAtAnotherAddressStaysSilentUntilTheAddressMatches) {
  load(k32);
  openSim(5, {"--address", "5"});
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(driver_->outputState(0), 0) << "nothing was read";
  driver_->setAddress(6);
  driver_->refresh();
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_TRUE(showsReversedRouting());
  EXPECT_EQ(exchange(), (std::vector<std::string>{"rx c5 00",
                                                  "tx 95 00 1f 95 01 1e 95 02 1d 95 03 1c 95 04 1b 95 05 "
                                                  "1a 95 06 19 95 07 18 95 08 17 95 09 16 95 0a 15 95 0b 14 95 0c "
                                                  "13 95 0d 12 95 0e 11 95 0f 10 95 10 0f 95 11 0e 95 12 0d 95 13 "
                                                  "0c 95 14 0b 95 15 0a 95 16 09 95 17 08 95 18 07 95 19 06 95 1a "
                                                  "05 95 1b 04 95 1c 03 95 1d 02 95 1e 01 95 1f 00"}));
  EXPECT_EQ(log_.count("Refresh Command Failed!"), 0u);
}

TEST_F(TritonPluginTest, KilledRouterFailsTheSwitchAndANewOneBehindTheSameNameIsReached) {
  load(k8);
  openSim();
  sim_->kill(SIGKILL);
  EXPECT_FALSE(driver_->ziridoOutput(1, 1));
  EXPECT_FALSE(driver_->isConnected());
  EXPECT_EQ(log_.count("Control Command Failed!"), 1u);
  driver_->closePort();
  EXPECT_FALSE(driver_->openPort("sim-port"));
  startSim();
  EXPECT_TRUE(driver_->openPort("sim-port"));
  EXPECT_TRUE(driver_->ziridoOutput(1, 1));
  EXPECT_EQ(driver_->outputState(1), 1);
}

TEST_F(TritonPluginTest, ClosingKeepsTheConnectedFlagAndReopeningReadsTheRoutingAgain) {
  load(k64);
  openSim();
  ASSERT_TRUE(driver_->ziridoOutput(5, 9));
  driver_->closePort();
  EXPECT_FALSE(driver_->isOpen());
  EXPECT_TRUE(driver_->isConnected());
  EXPECT_EQ(serialtest::openDescriptorsTo(slavePath_), 0);
  posted_ = 0;
  EXPECT_FALSE(driver_->ziridoOutput(5, 10));
  driver_->refresh();
  EXPECT_EQ(posted_, 0);
  exchange();
  ASSERT_TRUE(driver_->openPort("sim-port"));
  // Nothing went out while the driver was closed: the opening's status query comes next.
  EXPECT_EQ(exchange().front(), "rx c0 00");
  EXPECT_EQ(driver_->outputState(5), 9);
}

}  // namespace
}  // namespace zirido
