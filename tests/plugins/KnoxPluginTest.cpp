// The "Knox 8x8" plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial knox` on a pseudo-terminal: one table of cases.

#include <gtest/gtest.h>

#include "plugins/knox/KnoxSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginCaseTable.hpp"

namespace zirido {
namespace {

using plugintest::PluginCase;
using serialtest::kCommandFailed;
using serialtest::kPortGone;

class KnoxPluginTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(KnoxPluginTest, Case) { plugintest::runPluginCase("Knox 8x8", "knox", GetParam()); }

// The status reply names the first two outputs only: the other six keep what the table held,
// whatever the router has on them.
INSTANTIATE_TEST_SUITE_P(
    Table, KnoxPluginTest,
    ::testing::ValuesIn(plugintest::withPacedPass({
        PluginCase{.name = "switch_third_output_is_not_read_back",
                   .call = "switch 2 5",
                   .frames = {"rx 42 33 36 0d", "rx 00 a1"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "switch_second_output_is_read_back",
                   .call = "switch 1 3",
                   .frames = {"rx 42 32 34 0d", "rx 00 a1"},
                   .states = {0, 3, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "switch_last_crosspoint",
                   .call = "switch 7 7",
                   .frames = {"rx 42 38 38 0d", "rx 00 a1"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "status_names_only_two_outputs",
                   .simOptions = {"--routing", "3,2,5,6,7,8,4,1"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {2, 1, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "address_9_is_not_cut_to_3_bits",
                   .simOptions = {"--address", "9", "--routing", "8,8"},
                   .address = 9,
                   .call = "refresh",
                   .frames = {"rx 09 a1"},
                   .states = {7, 7, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "address_that_reads_as_B",
                   .simOptions = {"--address", "66", "--routing", "1,4"},
                   .address = 66,
                   .call = "refresh",
                   .frames = {"rx 42 a1"},
                   .states = {0, 3, 0, 0, 0, 0, 0, 0}},
        PluginCase{.name = "silent_router_fails_the_switch",
                   .controls = {"silent"},
                   .call = "switch 0 4",
                   .result = false,
                   .frames = {"rx 42 31 35 0d"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "silent_router_leaves_the_table",
                   .simOptions = {"--routing", "4,5"},
                   .controls = {"silent"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {3, 4, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "short_status_reply",
                   .simOptions = {"--routing", "4,5"},
                   .controls = {"short 3"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {3, 4, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "wrong_codes_fail_the_switch",
                   .controls = {"wrong-codes"},
                   .call = "switch 1 6",
                   .result = false,
                   .frames = {"rx 42 32 37 0d"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "wrong_codes_from_the_start",
                   .simOptions = {"--wrong-codes"},
                   .call = "switch 1 6",
                   .result = false,
                   .frames = {"rx 42 32 37 0d"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "wrong_marker_bytes",
                   .simOptions = {"--routing", "4,5"},
                   .controls = {"reply 31 85 30 84"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {3, 4, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "status_naming_a_ninth_input_is_garbled",
                   .simOptions = {"--routing", "4,5"},
                   .controls = {"reply 30 91 30 84"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {3, 4, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "status_naming_a_ninth_input_on_the_second_output_is_garbled",
                   .simOptions = {"--routing", "4,5"},
                   .controls = {"reply 30 85 30 92"},
                   .call = "refresh",
                   .frames = {"rx 00 a1"},
                   .states = {3, 4, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "router_refusal_code",
                   .controls = {"reply 30 81"},
                   .call = "switch 0 1",
                   .result = false,
                   .frames = {"rx 42 31 32 0d"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed}},
        PluginCase{.name = "ninth_output_refused",
                   .call = "switch 8 0",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .log = {"Switch refused: output index 8, input index 0 is beyond the 8x8 router"},
                   .posts = 0},
        PluginCase{.name = "ninth_input_refused",
                   .call = "switch 0 8",
                   .result = false,
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .log = {"Switch refused: output index 0, input index 8 is beyond the 8x8 router"},
                   .posts = 0},
        PluginCase{
            .name = "address_beyond_one_byte_sends_nothing",
            .address = 265,
            .call = "refresh",
            .states = {0, 0, 0, 0, 0, 0, 0, 0},
            .connected = false,
            .log = {"Serial Address 265 is outside 0..255, which this router's commands can carry; nothing sent"}},
        PluginCase{.name = "hang_up_closes_the_port",
                   .simOptions = {"--hangup-after", "2"},
                   .call = "switch 3 3",
                   .result = false,
                   .frames = {"rx 42 34 34 0d"},
                   .states = {0, 0, 0, 0, 0, 0, 0, 0},
                   .connected = false,
                   .log = {kCommandFailed, kPortGone},
                   .stillOpen = false,
                   .hangsUp = true}})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnoxRecordedSession, ReplaysAndStillMatchesTheSimulator) {
  plugintest::checkRecordedSession("knox.transcript", {"serial", "knox", "--routing", "3,2,5,6,7,8,4,1"},
                                   [] { return std::make_unique<KnoxSerialMatrixZiridoer>(); });
}

}  // namespace
}  // namespace zirido
