// The Knox RS 8x8 commands and the readers of its text answers, as tables.

#include <gtest/gtest.h>

#include <string>

#include "plugins/knox-rs/KnoxRSProtocol.hpp"

namespace zirido::knoxrs {
namespace {

struct KnoxRSSwitchCase {
  std::int32_t output;
  std::int32_t input;
  SwitchCommand bytes;
};

class KnoxRSSwitchTest : public ::testing::TestWithParam<KnoxRSSwitchCase> {};

TEST_P(KnoxRSSwitchTest, Bytes) { EXPECT_EQ(switchCommand(GetParam().output, GetParam().input), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Table, KnoxRSSwitchTest,
                         ::testing::Values(KnoxRSSwitchCase{0, 0, {'B', '1', '1', 0x0D}},
                                           KnoxRSSwitchCase{2, 5, {'B', '3', '6', 0x0D}},
                                           KnoxRSSwitchCase{7, 7, {'B', '8', '8', 0x0D}}));

TEST(KnoxRSStatusQuery, DThenCarriageReturn) { EXPECT_EQ(statusQuery(), (StatusQuery{'D', 0x0D})); }

TEST(KnoxRSLine, NineSixHundredEightNoneOne) { EXPECT_EQ(kLine, (SerialLineSettings{9600, 'n', 8, 1, 'n'})); }

// Feeds `text` to a reader byte by byte: where it stopped (the bytes it took) and what it said.
template <class Reader>
std::pair<std::size_t, Progress> feed(Reader& reader, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const Progress p = reader.add(static_cast<std::uint8_t>(text[i])); p != Progress::More) return {i + 1, p};
  }
  return {text.size(), Progress::More};
}

struct KnoxRSAnswerCase {
  const char* name;
  std::string text;
  std::size_t taken;  // bytes read before the reader stopped (all of them when More)
  Progress progress;
};

class KnoxRSSwitchAnswerTest : public ::testing::TestWithParam<KnoxRSAnswerCase> {};

TEST_P(KnoxRSSwitchAnswerTest, StopsAtTheWord) {
  SwitchAnswer answer;
  EXPECT_EQ(feed(answer, GetParam().text), std::make_pair(GetParam().taken, GetParam().progress));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KnoxRSSwitchAnswerTest,
    ::testing::Values(KnoxRSAnswerCase{"done", "DONE\r\n", 4, Progress::Done},
                      KnoxRSAnswerCase{"error", "ERROR\r\n", 5, Progress::Refused},
                      // Verbose answerback: the routing map, then DONE.
                      KnoxRSAnswerCase{"verbose", "OUTPUT 1\r\nVideo 3\r\nAudio 1\r\nDONE\r\n", 32, Progress::Done},
                      // An echo of the command before the answer.
                      KnoxRSAnswerCase{"echo", "B12\rDONE", 8, Progress::Done},
                      KnoxRSAnswerCase{"cut_short", "DON", 3, Progress::More},
                      KnoxRSAnswerCase{"other_case", "done\r\n", 6, Progress::More},
                      KnoxRSAnswerCase{"noise", std::string("DO\xff", 3), 3, Progress::Garbled},
                      KnoxRSAnswerCase{"nul", std::string("\0DONE", 5), 1, Progress::Garbled},
                      KnoxRSAnswerCase{"endless_text", std::string(600, 'x'), kAnswerLimit + 1, Progress::Garbled}),
    [](const auto& info) { return std::string(info.param.name); });

// A status report in the manual's layout with the given video inputs (1-based, 0: off) and
// audio on input 1, each line ended by `lineEnd`.
std::string knoxRsReport(const std::array<int, 8>& video, const std::string& lineEnd = "\r\n") {
  std::string report;
  for (std::size_t i = 0; i < video.size(); ++i) {
    report += "OUTPUT " + std::to_string(i + 1) + lineEnd + "Video " + std::to_string(video[i]) + lineEnd + "Audio 1" +
              lineEnd;
  }
  return report;
}

struct KnoxRSReportCase {
  const char* name;
  std::string text;
  Progress progress;
  std::array<std::int32_t, kOutputs> inputs{};  // when Done
};

class KnoxRSStatusReportTest : public ::testing::TestWithParam<KnoxRSReportCase> {};

TEST_P(KnoxRSStatusReportTest, Reads) {
  StatusReport report;
  const auto [taken, progress] = feed(report, GetParam().text);
  EXPECT_EQ(progress, GetParam().progress) << "after " << taken << " bytes";
  if (progress == Progress::Done) {
    EXPECT_EQ(report.inputs(), GetParam().inputs);
  }
}

const std::string kManualReport = knoxRsReport({3, 2, 1, 6, 7, 8, 5, 4});

INSTANTIATE_TEST_SUITE_P(
    Table, KnoxRSStatusReportTest,
    ::testing::Values(
        // The routing map of the manual's figure.
        KnoxRSReportCase{"manual_figure", kManualReport, Progress::Done, {2, 1, 0, 5, 6, 7, 4, 3}},
        KnoxRSReportCase{
            "cr_only", knoxRsReport({3, 2, 1, 6, 7, 8, 5, 4}, "\r"), Progress::Done, {2, 1, 0, 5, 6, 7, 4, 3}},
        KnoxRSReportCase{
            "lf_only", knoxRsReport({3, 2, 1, 6, 7, 8, 5, 4}, "\n"), Progress::Done, {2, 1, 0, 5, 6, 7, 4, 3}},
        // One line per output, as the manual's web page prints the figure, in capitals.
        KnoxRSReportCase{"one_line_each_capitals",
                         "OUTPUT 1 VIDEO 8 AUDIO 8\r\nOUTPUT 2 VIDEO 7 AUDIO 7\r\nOUTPUT 3 VIDEO 6 AUDIO 6\r\n"
                         "OUTPUT 4 VIDEO 5 AUDIO 5\r\nOUTPUT 5 VIDEO 4 AUDIO 4\r\nOUTPUT 6 VIDEO 3 AUDIO 3\r\n"
                         "OUTPUT 7 VIDEO 2 AUDIO 2\r\nOUTPUT 8 VIDEO 1 AUDIO 1\r\n",
                         Progress::Done,
                         {7, 6, 5, 4, 3, 2, 1, 0}},
        KnoxRSReportCase{"echo_first", "D\r\n" + kManualReport, Progress::Done, {2, 1, 0, 5, 6, 7, 4, 3}},
        // Input 0: the crosspoint is off.
        KnoxRSReportCase{
            "crosspoint_off", knoxRsReport({0, 2, 1, 6, 7, 8, 5, 0}), Progress::Done, {-1, 1, 0, 5, 6, 7, 4, -1}},
        KnoxRSReportCase{"seven_outputs_only", kManualReport.substr(0, kManualReport.find("OUTPUT 8")), Progress::More},
        KnoxRSReportCase{"last_audio_missing", kManualReport.substr(0, kManualReport.rfind("Audio")), Progress::More},
        KnoxRSReportCase{"ninth_input", knoxRsReport({3, 9, 1, 6, 7, 8, 5, 4}), Progress::Garbled},
        KnoxRSReportCase{"two_digit_input", knoxRsReport({3, 2, 1, 6, 7, 8, 5, 4}).replace(16, 1, "12"),
                         Progress::Garbled},
        KnoxRSReportCase{"ninth_output", "OUTPUT 1\r\nVideo 1\r\nAudio 1\r\nOUTPUT 9\r\n", Progress::Garbled},
        // The end of an earlier report, arrived late, before this one: passed over.
        KnoxRSReportCase{"tail_of_an_earlier_report_first",
                         "dio 7\r\nOUTPUT 8\r\nVideo 1\r\nAudio 1\r\n" + kManualReport,
                         Progress::Done,
                         {2, 1, 0, 5, 6, 7, 4, 3}},
        // A report that starts again at OUTPUT 1 counts from there.
        KnoxRSReportCase{"restarted",
                         kManualReport.substr(0, 84) + knoxRsReport({1, 1, 1, 1, 1, 1, 1, 2}),
                         Progress::Done,
                         {0, 0, 0, 0, 0, 0, 0, 1}},
        KnoxRSReportCase{"word_where_a_number_is_due", "OUTPUT 1\r\nVideo Audio 1\r\n", Progress::Garbled},
        KnoxRSReportCase{"stray_number", "OUTPUT 1\r\n7\r\n", Progress::Garbled},
        KnoxRSReportCase{"error", "ERROR\r\n", Progress::Garbled},
        KnoxRSReportCase{"noise", std::string("OUTPUT 1\r\n\x80", 11), Progress::Garbled},
        KnoxRSReportCase{"endless_text", std::string(600, 'x'), Progress::Garbled}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zirido::knoxrs
