// The "GVG 10XL 12x1" plug-in, loaded from bin/Plugins as the application loads it, driven
// against `router-sim serial gvg-10xl-ascii` on a pseudo-terminal: one table of cases.

#include <gtest/gtest.h>

#include "plugins/gvg-10xl-ascii/GVG10XLASCIISerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginCaseTable.hpp"

namespace zirido {
namespace {

using plugintest::PluginCase;
using serialtest::kCommandFailed;
using serialtest::kPortGone;

constexpr const char* kSucceeded = "Control Command Succeeded!";

class Gvg10xlAsciiPluginTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(Gvg10xlAsciiPluginTest, Case) { plugintest::runPluginCase("GVG 10XL 12x1", "gvg-10xl-ascii", GetParam()); }

// The take carries the input digit twice; every frame is answered with the selected input,
// which a refresh stores and a take must match.
INSTANTIATE_TEST_SUITE_P(
    Table, Gvg10xlAsciiPluginTest,
    ::testing::ValuesIn(plugintest::withPacedPass({
        PluginCase{.name = "take_input_7",
                   .call = "switch 0 7",
                   .frames = {"rx 02 30 30 37 37", "rx 02 30 30 05"},
                   .states = {7},
                   .log = {kSucceeded}},
        PluginCase{.name = "take_input_11_at_address_1",
                   .simOptions = {"--address", "1"},
                   .address = 1,
                   .call = "switch 0 11",
                   .frames = {"rx 02 30 31 42 42", "rx 02 30 31 05"},
                   .states = {11},
                   .log = {kSucceeded}},
        PluginCase{.name = "take_input_0",
                   .simOptions = {"--routing", "9"},
                   .call = "switch 0 0",
                   .frames = {"rx 02 30 30 30 30", "rx 02 30 30 05"},
                   .states = {0},
                   .log = {kSucceeded}},
        PluginCase{.name = "refresh_reads_the_selected_input",
                   .simOptions = {"--routing", "8"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {7}},
        PluginCase{.name = "address_26_in_upper_case_hexadecimal",
                   .simOptions = {"--address", "26", "--routing", "12"},
                   .address = 26,
                   .call = "refresh",
                   .frames = {"rx 02 31 41 05"},
                   .states = {11}},
        PluginCase{.name = "silent_router_fails_the_take",
                   .controls = {"silent"},
                   .call = "switch 0 3",
                   .result = false,
                   .frames = {"rx 02 30 30 33 33"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "silent_router_leaves_the_table",
                   .simOptions = {"--routing", "6"},
                   .controls = {"silent"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {5},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "reply_naming_another_input_fails_the_take",
                   .controls = {"reply 41 0d 0a"},
                   .call = "switch 0 11",
                   .result = false,
                   .frames = {"rx 02 30 30 42 42"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "garbled_digit_is_no_answer",
                   .simOptions = {"--routing", "3"},
                   .controls = {"reply 3a 0d 0a"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {2},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "digit_beyond_the_inputs_is_no_answer",
                   .simOptions = {"--routing", "3"},
                   .controls = {"reply 43 0d 0a"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {2},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "short_reply_fails_the_take",
                   .controls = {"short 2"},
                   .call = "switch 0 4",
                   .result = false,
                   .frames = {"rx 02 30 30 34 34"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "short_reply_from_the_start",
                   .simOptions = {"--short-reply", "2"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "wrong_codes_fail_the_refresh",
                   .simOptions = {"--routing", "5"},
                   .controls = {"wrong-codes"},
                   .call = "refresh",
                   .frames = {"rx 02 30 30 05"},
                   .states = {4},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "router_at_another_address_stays_silent",
                   .simOptions = {"--address", "5"},
                   .call = "switch 0 2",
                   .result = false,
                   .frames = {"rx 02 30 30 32 32"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "second_output_refused",
                   .call = "switch 1 0",
                   .result = false,
                   .states = {0},
                   .log = {"Switch refused: output index 1, input index 0 is beyond the 12x1 router"},
                   .posts = 0},
        PluginCase{.name = "input_12_refused_not_wrapped",
                   .call = "switch 0 12",
                   .result = false,
                   .states = {0},
                   .log = {"Switch refused: output index 0, input index 12 is beyond the 12x1 router"},
                   .posts = 0},
        PluginCase{.name = "negative_input_refused",
                   .call = "switch 0 -1",
                   .result = false,
                   .states = {0},
                   .log = {"Switch refused: output index 0, input index -1 is beyond the 12x1 router"},
                   .posts = 0},
        PluginCase{
            .name = "address_beyond_two_digits_sends_nothing",
            .address = 256,
            .call = "refresh",
            .states = {0},
            .connected = false,
            .log = {"Serial Address 256 is outside 0..255, which this router's commands can carry; nothing sent"}},
        PluginCase{.name = "hang_up_closes_the_port",
                   .simOptions = {"--hangup-after", "2"},
                   .call = "switch 0 5",
                   .result = false,
                   .frames = {"rx 02 30 30 35 35"},
                   .states = {0},
                   .connected = false,
                   .log = {kCommandFailed, kPortGone},
                   .stillOpen = false,
                   .hangsUp = true}})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gvg10xlAsciiRecordedSession, ReplaysAndStillMatchesTheSimulator) {
  plugintest::checkRecordedSession("gvg-10xl-ascii.transcript", {"serial", "gvg-10xl-ascii", "--routing", "4"},
                                   [] { return std::make_unique<GVG10XLASCIISerialMatrixZiridoer>(); });
}

}  // namespace
}  // namespace zirido
