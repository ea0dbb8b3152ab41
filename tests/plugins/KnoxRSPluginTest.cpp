// The "Knox RS 8x8" plug-in, loaded from bin/Plugins as the application loads it, driven against
// `router-sim serial knox-rs` on a pseudo-terminal: one table of cases.

#include <gtest/gtest.h>

#include <cstdio>

#include "plugins/knox-rs/KnoxRSSerialMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginCaseTable.hpp"

namespace zirido {
namespace {

using plugintest::PluginCase;
using serialtest::kCommandFailed;
using serialtest::kPortGone;

// The router-sim control line that makes every answer `text`.
std::string knoxRsReply(const std::string& text) {
  std::string line = "reply";
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", c);
    line += hex;
  }
  return line;
}

const std::string kKnoxRsStatus = "rx 44 0d";
const std::vector<std::int32_t> kKnoxRsUntouched{0, 0, 0, 0, 0, 0, 0, 0};
// The table after opening on --routing 4,5 (0-based), kept by a refresh that fails.
const std::vector<std::int32_t> kKnoxRsKept{3, 4, 0, 0, 0, 0, 0, 0};

class KnoxRSPluginTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(KnoxRSPluginTest, Case) { plugintest::runPluginCase("Knox RS 8x8", "knox-rs", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, KnoxRSPluginTest,
    ::testing::ValuesIn(plugintest::withPacedPass(
        {PluginCase{.name = "status_reads_every_output",
                    .simOptions = {"--routing", "3,2,5,6,7,8,4,1"},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = {2, 1, 4, 5, 6, 7, 3, 0}},
         PluginCase{.name = "switch_answered_done_is_read_back",
                    .simOptions = {"--routing", "3,2,5,6,7,8,4,1"},
                    .call = "switch 2 6",
                    .frames = {"rx 42 33 37 0d", kKnoxRsStatus},
                    .states = {2, 1, 6, 5, 6, 7, 3, 0}},
         PluginCase{.name = "switch_last_crosspoint",
                    .call = "switch 7 7",
                    .frames = {"rx 42 38 38 0d", kKnoxRsStatus},
                    .states = {0, 0, 0, 0, 0, 0, 0, 7}},
         // Verbose answerback: the routing map comes before DONE.
         PluginCase{.name = "verbose_answerback",
                    .simOptions = {"--verbose"},
                    .call = "switch 0 4",
                    .frames = {"rx 42 31 35 0d", kKnoxRsStatus},
                    .states = {4, 0, 0, 0, 0, 0, 0, 0}},
         // The manual does not say how lines end: CR alone and LF alone read as CR LF does.
         PluginCase{.name = "lines_ended_by_cr",
                    .simOptions = {"--line-end", "cr", "--routing", "8,7"},
                    .call = "switch 5 2",
                    .frames = {"rx 42 36 33 0d", kKnoxRsStatus},
                    .states = {7, 6, 0, 0, 0, 2, 0, 0}},
         PluginCase{.name = "lines_ended_by_lf_verbose",
                    .simOptions = {"--line-end", "lf", "--verbose", "--routing", "8,7"},
                    .call = "switch 5 2",
                    .frames = {"rx 42 36 33 0d", kKnoxRsStatus},
                    .states = {7, 6, 0, 0, 0, 2, 0, 0}},
         // Input 0 in the report: the crosspoint is off, shown as no route, and the router is there.
         PluginCase{.name = "crosspoint_off_is_no_route",
                    .simOptions = {"--off", "3", "--routing", "2,2,2"},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = {1, 1, -1, 0, 0, 0, 0, 0}},
         // The router has no address: the setting changes nothing on the line.
         PluginCase{.name = "serial_address_not_sent",
                    .simOptions = {"--routing", "6"},
                    .address = 9,
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = {5, 0, 0, 0, 0, 0, 0, 0}},
         PluginCase{.name = "switch_answered_error_fails",
                    .controls = {knoxRsReply("ERROR\r\n")},
                    .call = "switch 0 1",
                    .result = false,
                    .frames = {"rx 42 31 32 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "status_answered_error_keeps_the_table",
                    .simOptions = {"--routing", "4,5"},
                    .controls = {knoxRsReply("ERROR\r\n")},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = kKnoxRsKept,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "silent_router_fails_the_switch",
                    .controls = {"silent"},
                    .call = "switch 0 4",
                    .result = false,
                    .frames = {"rx 42 31 35 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "silent_router_leaves_the_table",
                    .simOptions = {"--routing", "4,5"},
                    .controls = {"silent"},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = kKnoxRsKept,
                    .connected = false,
                    .log = {kCommandFailed}},
         // A report that stops after output 7 is not taken in part.
         PluginCase{.name = "status_cut_short_is_not_taken",
                    .simOptions = {"--routing", "4,5"},
                    .controls = {"short 200"},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = kKnoxRsKept,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "switch_answer_cut_short",
                    .controls = {"short 3"},
                    .call = "switch 1 1",
                    .result = false,
                    .frames = {"rx 42 32 32 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "wrong_codes_fail_the_switch",
                    .controls = {"wrong-codes"},
                    .call = "switch 1 6",
                    .result = false,
                    .frames = {"rx 42 32 37 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "status_naming_a_ninth_input_is_garbled",
                    .simOptions = {"--routing", "4,5"},
                    .controls = {knoxRsReply("OUTPUT 1\r\nVideo 9\r\nAudio 1\r\n")},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = kKnoxRsKept,
                    .connected = false,
                    .log = {kCommandFailed}},
         // Text that never says DONE, and line noise: the driver stops reading after a bounded
         // number of bytes, or at the first byte that is not text.
         PluginCase{.name = "endless_text_is_bounded",
                    .controls = {knoxRsReply(std::string(700, 'x'))},
                    .call = "switch 3 3",
                    .result = false,
                    .frames = {"rx 42 34 34 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "noise_in_the_status",
                    .simOptions = {"--routing", "4,5"},
                    .controls = {"reply 4f 55 ff fe 00 13"},
                    .call = "refresh",
                    .frames = {kKnoxRsStatus},
                    .states = kKnoxRsKept,
                    .connected = false,
                    .log = {kCommandFailed}},
         PluginCase{.name = "ninth_output_refused",
                    .call = "switch 8 0",
                    .result = false,
                    .states = kKnoxRsUntouched,
                    .log = {"Switch refused: output index 8, input index 0 is beyond the 8x8 router"},
                    .posts = 0},
         PluginCase{.name = "ninth_input_refused",
                    .call = "switch 0 8",
                    .result = false,
                    .states = kKnoxRsUntouched,
                    .log = {"Switch refused: output index 0, input index 8 is beyond the 8x8 router"},
                    .posts = 0},
         PluginCase{.name = "hang_up_closes_the_port",
                    .simOptions = {"--hangup-after", "2"},
                    .call = "switch 3 3",
                    .result = false,
                    .frames = {"rx 42 34 34 0d"},
                    .states = kKnoxRsUntouched,
                    .connected = false,
                    .log = {kCommandFailed, kPortGone},
                    .stillOpen = false,
                    .hangsUp = true}})),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnoxRSRecordedSession, ReplaysAndStillMatchesTheSimulator) {
  plugintest::checkRecordedSession("knox-rs.transcript",
                                   {"serial", "knox-rs", "--routing", "3,2,5,6,7,8,4,1", "--off", "4"},
                                   [] { return std::make_unique<KnoxRSSerialMatrixZiridoer>(); });
}

}  // namespace
}  // namespace zirido
