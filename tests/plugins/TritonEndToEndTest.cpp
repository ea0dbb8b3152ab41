// Each Triton plug-in end to end: tessaray-ziridod with "Connection Method" 0, the plug-in's
// "Matrix Type Name" and the simulator's port. A refresh shows the router's routing in GET
// /outputs; a switch through PUT changes the router's table and then what GET shows.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Router {
  const char* typeName;
  const char* sim;
  int size;
  bool logsSwitch;
};

class TritonEndToEndTest : public ::testing::TestWithParam<Router> {
 protected:
  // Asks GET /outputs until `expected` answers true for it; false after a generous limit.
  template <typename Condition>
  bool outputsEventually(const plugintest::PluginDaemon& daemon, Condition expected) {
    for (int i = 0; i < 200; ++i) {
      const json outputs = daemon.rest("GET", "/outputs");
      if (outputs.is_array() && expected(outputs)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "triton-e2e";
};

TEST_P(TritonEndToEndTest, RestShowsTheRoutersRoutingAndASwitchChangesTheRoutersTable) {
  const Router& router = GetParam();
  serialtest::RouterSim sim({"serial", "triton", "--variant", router.sim, "--link", link_.string()});
  ASSERT_TRUE(sim.waitUntilReady());
  plugintest::PluginDaemon daemon(router.typeName, link_);
  ASSERT_TRUE(daemon.process().waitForErr(
      "Number of inputs = " + std::to_string(router.size) + ", number of outputs = " + std::to_string(router.size),
      20s))
      << daemon.process().err();
  ASSERT_TRUE(daemon.process().waitForErr("Router status: Connected", 20s)) << daemon.process().err();

  // The router starts reversed: output 1 on its last input; REST shows inputs 1-based.
  const auto reversed = [&](const json& outputs) {
    if (outputs.size() != static_cast<std::size_t>(router.size)) return false;
    for (int output = 0; output < router.size; ++output) {
      if (outputs[static_cast<std::size_t>(output)].value("input", 0) != router.size - output) return false;
    }
    return true;
  };
  EXPECT_TRUE(outputsEventually(daemon, reversed)) << daemon.rest("GET", "/outputs").dump();

  // Output 3 (0-based 2) to input 6 (0-based 5).
  EXPECT_EQ(daemon.rest("PUT", "/outputs/2", R"({"input": 5})"), (json{{"success", true}}));
  const auto routing = sim.nextLineStartingWith("routing ");
  ASSERT_TRUE(routing.has_value());
  std::string expected = "routing";
  for (int output = 0; output < router.size; ++output)
    expected += " " + std::to_string(output == 2 ? 6 : router.size - output);
  EXPECT_EQ(*routing, expected);
  EXPECT_TRUE(outputsEventually(daemon, [&](const json& outputs) {
    return outputs.size() == static_cast<std::size_t>(router.size) && outputs[2].value("input", 0) == 6 &&
           outputs[3].value("input", 0) == router.size - 3;
  })) << daemon.rest("GET", "/outputs").dump();
  EXPECT_EQ(daemon.process().err().find("Ziridoing output 2 to input 5") != std::string::npos, router.logsSwitch)
      << daemon.process().err();

  // The router falls silent: the switch is answered as a failure, not as made.
  ASSERT_TRUE(sim.control("silent"));
  const json failed = daemon.rest("PUT", "/outputs/0", R"({"input": 1})");
  EXPECT_EQ(failed.value("success", true), false) << failed.dump();
  EXPECT_TRUE(daemon.process().waitForErr("Router status: Disconnected", 20s)) << daemon.process().err();

  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(), 0) << daemon.process().err();
}

INSTANTIATE_TEST_SUITE_P(Models, TritonEndToEndTest,
                         ::testing::Values(Router{"Triton 32x32", "32x32", 32, true},
                                           Router{"Triton 64x64", "64x64", 64, true},
                                           Router{"Triton 8x8", "8x8", 8, false}),
                         [](const auto& info) { return std::string("triton_") + info.param.sim; });

}  // namespace
}  // namespace zirido
