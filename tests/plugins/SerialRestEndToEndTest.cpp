// Serial plug-ins end to end: tessaray-ziridod configured for the plug-in (Connection Method 0,
// its "Matrix Type Name", the simulator's port through ZIRIDO_EXTRA_SERIAL_PORTS), a switch
// over REST that must change the simulated router's table, and GET /outputs showing what the
// protocol can report back. One row per plug-in.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RestRow {
  const char* matrixTypeName;
  std::vector<std::string> simulator;  // router-sim arguments before "--link"
  std::vector<int> before;             // GET /outputs "input" values once connected (1-based)
  int output;                          // PUT /outputs/<output> {"input": <input>} (0-based)
  int input;
  const char* routing;     // the simulator's table afterwards
  std::vector<int> after;  // GET /outputs afterwards
  const char* variant = "";  // tells rows of one plug-in apart in the test's name
  int serialAddress = 0;
};
void PrintTo(const RestRow& row, std::ostream* os) { *os << row.matrixTypeName << ' ' << row.variant; }

// What GET /outputs reports as "input", output 1 first.
std::vector<int> getInputs(const plugintest::PluginDaemon& daemon) {
  std::vector<int> inputs;
  const auto outputs = daemon.rest("GET", "/outputs");
  if (!outputs.is_array()) return inputs;
  for (const auto& output : outputs) inputs.push_back(output.is_object() ? output.value("input", -1000) : -1000);
  return inputs;
}

// GET /outputs until it reports `expected` (a reload follows every "Matrix Changed"); what it
// last reported.
std::vector<int> awaitInputs(const plugintest::PluginDaemon& daemon, const std::vector<int>& expected) {
  std::vector<int> inputs;
  for (int i = 0; i < 200 && inputs != expected; ++i) {
    if (i) std::this_thread::sleep_for(25ms);
    inputs = getInputs(daemon);
  }
  return inputs;
}

class SerialRestEndToEndTest : public ::testing::TestWithParam<RestRow> {};

TEST_P(SerialRestEndToEndTest, RestSwitchChangesTheRoutersTableAndGetShowsWhatItReports) {
  const RestRow& row = GetParam();
  serialtest::TempDir dir;
  const fs::path link = dir / "router-e2e";
  std::vector<std::string> args = row.simulator;
  args.insert(args.end(), {"--link", link.string()});
  serialtest::RouterSim sim(args);
  ASSERT_TRUE(sim.waitUntilReady());

  plugintest::PluginDaemon daemon(row.matrixTypeName, link, row.serialAddress);
  ASSERT_TRUE(daemon.process().waitForErr("Router status: Connected", 20s)) << daemon.process().err();
  EXPECT_EQ(awaitInputs(daemon, row.before), row.before) << daemon.process().err();

  const auto answer =
      daemon.rest("PUT", "/outputs/" + std::to_string(row.output), R"({"input": )" + std::to_string(row.input) + "}");
  EXPECT_TRUE(answer.is_object() && answer.value("success", false)) << answer.dump();
  EXPECT_EQ(sim.nextLineStartingWith("routing "), std::string("routing ") + row.routing);
  EXPECT_EQ(awaitInputs(daemon, row.after), row.after) << daemon.process().err();
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(), 0) << daemon.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialRestEndToEndTest,
    ::testing::Values(
        // Every frame is answered with the selected input.
        RestRow{"GVG 10XL 12x1", {"serial", "gvg-10xl-ascii", "--routing", "4"}, {4}, 0, 9, "10", {10}},
        // Each output is asked in turn.
        RestRow{"K2000 8x8",
                {"serial", "k2000", "--routing", "2,3,4,5,6,7,8,1"},
                {2, 3, 4, 5, 6, 7, 8, 1},
                6,
                0,
                "2 3 4 5 6 7 1 1",
                {2, 3, 4, 5, 6, 7, 1, 1}},
        // The status names outputs 1 and 2 only: the others show the table's input 1, not the
        // router's.
        RestRow{"Knox 8x8",
                {"serial", "knox", "--routing", "3,2,5,6,7,8,4,1"},
                {3, 2, 1, 1, 1, 1, 1, 1},
                1,
                4,
                "3 5 5 6 7 8 4 1",
                {3, 5, 1, 1, 1, 1, 1, 1}},
        // The manual's ASCII commands: the status report names every output.
        RestRow{"Knox RS 8x8",
                {"serial", "knox-rs", "--routing", "3,2,5,6,7,8,4,1"},
                {3, 2, 5, 6, 7, 8, 4, 1},
                1,
                4,
                "3 5 5 6 7 8 4 1",
                {3, 5, 5, 6, 7, 8, 4, 1}},
        // Verbose answerback (the routing map before DONE), lines ended by LF alone, byte by byte
        // at the line rate, and output 8's crosspoint off (no route, shown as input 0) until the
        // switch turns it on.
        RestRow{"Knox RS 8x8",
                {"serial", "knox-rs", "--routing", "3,2,5,6,7,8,4,1", "--off", "8", "--verbose", "--line-end", "lf",
                 "--pace"},
                {3, 2, 5, 6, 7, 8, 4, 0},
                7,
                1,
                "3 2 5 6 7 8 4 2",
                {3, 2, 5, 6, 7, 8, 4, 2},
                "verbose_lf_paced"},
        // The last machine number the address byte carries (31), and the switch's 4-byte echo
        // coming byte by byte, its last three 30 ms after its first (after the driver's 20 ms
        // wait behind its command): read whole, it is never taken for the first output's status.
        RestRow{"K2000 8x8",
                {"serial", "k2000", "--address", "30", "--routing", "2,3,4,5,6,7,8,1", "--pace", "--gap-after", "1",
                 "--gap-ms", "30"},
                {2, 3, 4, 5, 6, 7, 8, 1},
                2,
                7,
                "2 3 8 5 6 7 8 1",
                {2, 3, 8, 5, 6, 7, 8, 1},
                "machine_31_paced_echo",
                30},
        // The router reports the second output on no input: shown as no route, and connected.
        RestRow{"Kramer 8x2", {"serial", "kramer"}, {1, 1}, 1, 4, "1 5", {1, 5}},
        RestRow{"Kramer 8x2", {"serial", "kramer", "--no-input", "2"}, {1, 0}, 0, 2, "3 0", {3, 0}, "no_input"},
        // The routing starts reversed. The manual's 3-byte acknowledgement of each of the two
        // crosspoint commands, byte by byte: the status that follows is still read whole.
        RestRow{"Triton 8x8",
                {"serial", "triton", "--variant", "8x8"},
                {8, 7, 6, 5, 4, 3, 2, 1},
                0,
                2,
                "3 7 6 5 4 3 2 1",
                {3, 7, 6, 5, 4, 3, 2, 1}},
        RestRow{"Triton 8x8",
                {"serial", "triton", "--variant", "8x8", "--ack-bytes", "3", "--pace"},
                {8, 7, 6, 5, 4, 3, 2, 1},
                0,
                2,
                "3 7 6 5 4 3 2 1",
                {3, 7, 6, 5, 4, 3, 2, 1},
                "three_byte_acknowledgement_paced"}),
    [](const auto& info) {
      std::string name = info.param.matrixTypeName;
      if (*info.param.variant) name += std::string("_") + info.param.variant;
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace zirido
