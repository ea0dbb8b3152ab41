// Every plug-in in bin/Plugins, loaded through the application's own loader, opened on a
// simulator of its protocol, one output switched and the router refreshed: a plug-in that
// stops loading, opening or switching is caught here at once. One row per plug-in, and a
// plug-in without a row fails the table.
//
// Adding a plug-in: one row below with its "Matrix Type Name" (the .so's file name), the
// router-sim arguments of its simulator, the crosspoint to switch (0-based; the input must not
// be the one the output starts on, or a switch that does nothing would pass) and the input a
// refresh then shows on that output (for a protocol that cannot report routing, what its
// refresh writes instead). The switch is read back from the simulator's routing as well, so a
// plug-in whose refresh cannot see it is still checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "app/core/PluginLoader.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

struct PluginRow {
  const char* matrixTypeName;
  std::vector<std::string> simulator;  // router-sim arguments before "--link"
  std::int32_t output;
  std::int32_t input;
  std::int32_t refreshShows;  // outputState(output) after the refresh
  bool paced = false;         // the simulator sends its answers byte by byte at the line rate
};
void PrintTo(const PluginRow& row, std::ostream* os) { *os << row.matrixTypeName << (row.paced ? " paced" : ""); }

const std::vector<PluginRow>& pluginRows() {
  static const std::vector<PluginRow> rows{
      // No status query: a refresh says input 0; the switch is seen in the router's routing only.
      {"Sony 12x2", {"serial", "sony"}, 1, 4, 0},
      {"GVG 10XL 12x1", {"serial", "gvg-10xl-ascii"}, 0, 7, 7},
      // The status reports outputs 0 and 1 only.
      {"Knox 8x8", {"serial", "knox"}, 1, 5, 5},
      // The manual's ASCII commands; the status reports every output.
      {"Knox RS 8x8", {"serial", "knox-rs"}, 3, 6, 6},
      {"K2000 8x8", {"serial", "k2000"}, 5, 3, 3},
      {"Triton 32x32", {"serial", "triton", "--variant", "32x32"}, 1, 5, 5},
      {"Triton 64x64", {"serial", "triton", "--variant", "64x64"}, 63, 17, 17},
      {"Triton 8x8", {"serial", "triton", "--variant", "8x8"}, 7, 7, 7},
      {"Kramer 8x2", {"serial", "kramer"}, 1, 3, 3},
      {"Evertz 32x32", {"serial", "evertz"}, 20, 11, 11},
      {"Leitch Panacea", {"serial", "panacea", "--size", "32x32"}, 4, 9, 9},
      // The variant base class, with its own serial port object.
      {"Sigma MRX 32x32", {"serial", "sigma-mrx"}, 5, 9, 9},
  };
  return rows;
}

// Every row, then every row again against a simulator that sends each answer byte by byte at
// the line rate of the driver's settings, as a real line does: a driver that reads an answer
// before all of it has arrived fails the second pass.
std::vector<PluginRow> rowsAlsoPaced() {
  std::vector<PluginRow> rows = pluginRows();
  for (PluginRow row : pluginRows()) {
    row.simulator.push_back("--pace");
    row.paced = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

fs::path pluginFolder() { return fs::path(ZIRIDO_BIN_DIR) / "Plugins"; }

// The 0-based input of `output` in the last "routing" line the simulator printed ("routing 3 1
// 2", or "routing 0: 3 1 2" for a router with levels; 1-based inputs, output 1 first).
std::optional<std::int32_t> simulatorInput(const std::vector<std::string>& lines, std::int32_t output) {
  const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
    return l.starts_with("routing ");
  });
  if (last == lines.rend()) return std::nullopt;
  std::string inputs = last->substr(8);
  if (const auto colon = inputs.find(':'); colon != std::string::npos) inputs = inputs.substr(colon + 1);
  std::istringstream in(inputs);
  std::int32_t input = 0;
  for (std::int32_t at = 0; in >> input; ++at) {
    if (at == output) return input - 1;
  }
  return std::nullopt;
}

TEST(EveryPluginTable, EveryPluginInTheFolderHasARow) {
  std::set<std::string> rows;
  for (const auto& row : pluginRows()) rows.insert(row.matrixTypeName);
  std::set<std::string> modules;
  for (const auto& entry : fs::directory_iterator(pluginFolder())) {
    if (entry.path().extension() == ".so") modules.insert(entry.path().stem().string());
  }
  EXPECT_FALSE(modules.empty());
  for (const auto& name : modules) EXPECT_TRUE(rows.contains(name)) << "no row for the plug-in \"" << name << "\"";
  for (const auto& name : rows) EXPECT_TRUE(modules.contains(name)) << "\"" << name << "\" is not in bin/Plugins";
}

class EveryPluginTableTest : public ::testing::TestWithParam<PluginRow> {};

TEST_P(EveryPluginTableTest, LoadsOpensSwitchesAndRefreshes) {
  const PluginRow& row = GetParam();
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture log;
  serialtest::TempDir dir;
  const fs::path link = dir / "sim-port";
  serialtest::ScopedEnv sysfs{"ZIRIDO_SERIAL_SYSFS_DIR", dir.path().string()};
  serialtest::ScopedEnv extra{"ZIRIDO_EXTRA_SERIAL_PORTS", link.string()};
  std::vector<std::string> args = row.simulator;
  args.insert(args.end(), {"--link", link.string()});
  serialtest::RouterSim sim(args);
  ASSERT_TRUE(sim.waitUntilReady());

  PluginLoader loader;
  std::shared_ptr<MatrixZiridoer> driver = loader.load(pluginFolder(), row.matrixTypeName);
  ASSERT_NE(driver, nullptr) << ::testing::PrintToString(log.lines());
  // As the application does: the "Serial Address" setting (0 by default), then open.
  driver->setAddress(0);
  ASSERT_TRUE(driver->openPort("sim-port")) << ::testing::PrintToString(log.lines());
  // Then a refresh, as the router controller does after opening (a driver of the variant base
  // class first hears from its router there).
  driver->refresh();
  EXPECT_TRUE(driver->isConnected()) << ::testing::PrintToString(log.lines());
  // A router that reports its size has done so by now.
  ASSERT_GT(driver->numberOfOutputs(), row.output);
  ASSERT_GT(driver->numberOfInputs(), row.input);
  ASSERT_TRUE(sim.sync().has_value());
  // A row whose input is already on its output would pass with a switch that does nothing.
  ASSERT_NE(driver->outputState(row.output), row.input) << "the output starts on the input the row switches to";

  EXPECT_TRUE(driver->ziridoOutput(row.output, row.input)) << ::testing::PrintToString(log.lines());
  const auto lines = sim.sync();
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(std::any_of(lines->begin(), lines->end(), [](const std::string& l) { return l.starts_with("rx "); }))
      << "nothing reached the router";
  EXPECT_EQ(simulatorInput(*lines, row.output), row.input) << ::testing::PrintToString(*lines);
  driver->refresh();
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(driver->outputState(row.output), row.refreshShows);
  driver.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, EveryPluginTableTest, ::testing::ValuesIn(rowsAlsoPaced()), [](const auto& info) {
  std::string name = info.param.matrixTypeName;
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return info.param.paced ? name + "_paced" : name;
});

}  // namespace
}  // namespace zirido
