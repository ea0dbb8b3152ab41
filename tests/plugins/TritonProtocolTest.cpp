// The Triton protocol's bytes and its table of router models, as tables.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "plugins/triton/TritonProtocol.hpp"

namespace zirido::triton {
namespace {

const Model& model(std::string_view name) {
  const std::size_t index = modelIndex(name);
  if (index >= kModels.size()) throw std::invalid_argument(std::string(name));
  return kModels[index];
}

// The models, written out as the router makers describe them.
struct ModelCase {
  const char* name;
  std::int32_t size;
  std::uint8_t nibbleOfAddress[4];  // for addresses 0, 1, 16, -1
  double timeout;
  std::size_t replyLength;
  std::vector<std::uint8_t> statusCodes;
  std::int32_t reduced7F;  // what an entry byte 0x7F reads as
  std::int32_t reducedFF;
  std::vector<std::uint8_t> switchCodes;  // in the order sent
  bool logsSwitch;
  const char* statusFailed;
  const char* switchFailed;
  double spacing;
};

class TritonModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TritonModelTest, RowHoldsTheRoutersParameters) {
  const ModelCase& expected = GetParam();
  const Model& row = model(expected.name);
  EXPECT_EQ(row.inputs, expected.size);
  EXPECT_EQ(row.outputs, expected.size);
  const std::int32_t addresses[4] = {0, 1, 16, -1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(addressNibble(row, addresses[i]), expected.nibbleOfAddress[i]) << addresses[i];
  EXPECT_EQ(row.replyTimeoutSeconds, expected.timeout);
  EXPECT_EQ(row.statusReplyLength(), expected.replyLength);
  for (std::uint8_t code = 0; code < 16; ++code) {
    const bool taken =
        std::find(expected.statusCodes.begin(), expected.statusCodes.end(), code) != expected.statusCodes.end();
    EXPECT_EQ(row.statusCodes.contains(code), taken) << int(code);
  }
  EXPECT_EQ(reduce(row, 0x7F), expected.reduced7F);
  EXPECT_EQ(reduce(row, 0xFF), expected.reducedFF);
  EXPECT_EQ(row.switchCodes.codes(), expected.switchCodes);
  EXPECT_EQ(row.logsSwitch, expected.logsSwitch);
  EXPECT_EQ(row.statusFailedLine, expected.statusFailed);
  EXPECT_EQ(row.switchFailedLine, expected.switchFailed);
  EXPECT_EQ(row.refreshSpacingSeconds, expected.spacing);
}

INSTANTIATE_TEST_SUITE_P(Table, TritonModelTest,
                         ::testing::Values(ModelCase{"32x32",
                                                     32,
                                                     {0x0F, 0x00, 0x0F, 0x0E},
                                                     2.0,
                                                     96,
                                                     {0x9, 0xA},
                                                     0,
                                                     1,
                                                     {0x9, 0xA},
                                                     true,
                                                     "Refresh Command Failed!",
                                                     "Zirido Command Failed!",
                                                     1.0},
                                           ModelCase{"64x64",
                                                     64,
                                                     {0x00, 0x01, 0x00, 0x0F},
                                                     1.0,
                                                     192,
                                                     {0xA},
                                                     127,
                                                     127,
                                                     {0xA},
                                                     true,
                                                     "Control Command Failed!",
                                                     "Control Command Failed!",
                                                     0.0},
                                           ModelCase{"8x8",
                                                     8,
                                                     {0x00, 0x01, 0x00, 0x0F},
                                                     1.0,
                                                     24,
                                                     {0x9},
                                                     0,
                                                     1,
                                                     {0x9, 0xA},
                                                     false,
                                                     "Control Command Failed!",
                                                     "Control Command Failed!",
                                                     0.0}),
                         [](const auto& info) { return "triton_" + std::string(info.param.name); });

TEST(TritonModels, EveryRowIsFoundByItsNameAndNoOther) {
  for (std::size_t i = 0; i < kModels.size(); ++i) EXPECT_EQ(modelIndex(kModels[i].name), i);
  EXPECT_EQ(modelIndex("16x16"), kModels.size());
  EXPECT_EQ(modelIndex(""), kModels.size());
  EXPECT_EQ(kLine, (SerialLineSettings{19200, 'n', 8, 1, 'n'}));
}

struct FrameCase {
  const char* model;
  std::int32_t address;
  std::uint8_t code;  // 0xC: the status request
  std::int32_t output;
  std::int32_t input;
  std::vector<std::uint8_t> bytes;
};

class TritonFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(TritonFrameTest, Bytes) {
  const FrameCase& c = GetParam();
  const Model& row = model(c.model);
  if (c.code == kStatusCode) {
    const StatusRequest request = statusRequest(row, c.address);
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()), c.bytes);
  } else {
    const Crosspoint command = crosspointCommand(row, c.code, c.address, c.output, c.input);
    EXPECT_EQ(std::vector<std::uint8_t>(command.begin(), command.end()), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TritonFrameTest,
    ::testing::Values(
        // Status requests: 32x32 counts addresses from 1, the others from 0.
        FrameCase{"32x32", 1, kStatusCode, 0, 0, {0xC0, 0x00}}, FrameCase{"32x32", 0, kStatusCode, 0, 0, {0xCF, 0x00}},
        FrameCase{"32x32", 16, kStatusCode, 0, 0, {0xCF, 0x00}},
        FrameCase{"32x32", 17, kStatusCode, 0, 0, {0xC0, 0x00}},
        FrameCase{"32x32", INT_MIN, kStatusCode, 0, 0, {0xCF, 0x00}},
        FrameCase{"32x32", INT_MAX, kStatusCode, 0, 0, {0xCE, 0x00}},
        FrameCase{"64x64", 1, kStatusCode, 0, 0, {0xC1, 0x00}}, FrameCase{"64x64", 0, kStatusCode, 0, 0, {0xC0, 0x00}},
        FrameCase{"64x64", -1, kStatusCode, 0, 0, {0xCF, 0x00}}, FrameCase{"8x8", 1, kStatusCode, 0, 0, {0xC1, 0x00}},
        FrameCase{"8x8", 0, kStatusCode, 0, 0, {0xC0, 0x00}}, FrameCase{"8x8", 31, kStatusCode, 0, 0, {0xCF, 0x00}},
        // Crosspoints.
        FrameCase{"32x32", 1, kCrosspointCode9, 3, 5, {0x90, 0x03, 0x05}},
        FrameCase{"32x32", 1, kCrosspointCodeA, 3, 5, {0xA0, 0x03, 0x05}},
        FrameCase{"32x32", 0, kCrosspointCode9, 31, 31, {0x9F, 0x1F, 0x1F}},
        FrameCase{"64x64", 2, kCrosspointCodeA, 70, 130, {0xA2, 0x46, 0x02}},
        FrameCase{"64x64", 15, kCrosspointCodeA, 63, 0, {0xAF, 0x3F, 0x00}},
        FrameCase{"8x8", 3, kCrosspointCode9, 7, 7, {0x93, 0x07, 0x07}},
        FrameCase{"8x8", 3, kCrosspointCodeA, -1, 128, {0xA3, 0x7F, 0x00}}));

// A status reply: `entries` 3-byte entries of (code << 4 | 1, output, input) from the list,
// the rest output i on input 0 with `fillCode`.
std::vector<std::uint8_t> reply(const Model& row, std::vector<std::array<std::uint8_t, 3>> entries,
                                std::uint8_t fillCode) {
  std::vector<std::uint8_t> bytes;
  for (std::int32_t i = 0; i < row.statusEntries; ++i) {
    const auto entry = static_cast<std::size_t>(i) < entries.size()
                           ? entries[static_cast<std::size_t>(i)]
                           : std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(fillCode << 4 | 1),
                                                         static_cast<std::uint8_t>(i), 0};
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

struct ReplyCase {
  const char* name;
  const char* model;
  std::vector<std::array<std::uint8_t, 3>> entries;
  std::uint8_t fillCode;
  std::vector<RoutingEntry> expected;  // the first entries of the routing read
  std::size_t count;                   // how many entries are read in all
};

class TritonReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TritonReplyTest, Routing) {
  const ReplyCase& c = GetParam();
  const Model& row = model(c.model);
  const auto routing = statusRouting(row, reply(row, c.entries, c.fillCode));
  ASSERT_EQ(routing.size(), c.count);
  for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(routing[i], c.expected[i]) << i;
  for (const auto& entry : routing) {
    EXPECT_GE(entry.output, 0);
    EXPECT_LE(entry.output, 127);
    EXPECT_GE(entry.input, 0);
    EXPECT_LE(entry.input, 127);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TritonReplyTest,
    ::testing::Values(
        ReplyCase{"modulo_127_reads_7f_as_0", "32x32", {{0x91, 0x05, 0x7F}}, 0x9, {{5, 0}}, 32},
        ReplyCase{"mask_reads_7f_as_127", "64x64", {{0xA1, 0x05, 0x7F}}, 0xA, {{5, 127}}, 64},
        ReplyCase{"both_codes_on_32x32", "32x32", {{0x91, 0x00, 0x03}, {0xA1, 0x01, 0x04}}, 0xA, {{0, 3}, {1, 4}}, 32},
        // Entries with other codes are skipped; the low nibble is not looked at.
        ReplyCase{"other_codes_skipped",
                  "64x64",
                  {{0xA7, 0x00, 0x02}, {0x91, 0x01, 0x09}, {0xAF, 0x02, 0x05}},
                  0xA,
                  {{0, 2}, {2, 5}},
                  63},
        ReplyCase{"first_code_not_taken_reads_nothing", "64x64", {{0x91, 0x00, 0x02}}, 0xA, {}, 0},
        ReplyCase{"8x8_reads_code_9_only", "8x8", {{0x90, 0x02, 0x06}, {0xA0, 0x03, 0x01}}, 0x9, {{2, 6}}, 7},
        ReplyCase{"8x8_first_code_a_reads_nothing", "8x8", {{0xA0, 0x02, 0x06}}, 0x9, {}, 0},
        ReplyCase{"32x32_first_code_c_reads_nothing", "32x32", {{0xC1, 0x02, 0x06}}, 0x9, {}, 0},
        // Bytes with the top bit set: never a negative index, never beyond 127.
        ReplyCase{
            "high_bytes_on_32x32", "32x32", {{0x91, 0xFF, 0xFE}, {0x91, 0x80, 0x7E}}, 0x9, {{1, 0}, {1, 126}}, 32},
        ReplyCase{"high_bytes_on_64x64", "64x64", {{0xA1, 0xFF, 0x80}}, 0xA, {{127, 0}}, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TritonReply, AReplyShorterThanTheModelsLengthReadsNothing) {
  // Each model's full reply (entries, bytes) and an entry code it reads.
  const struct {
    const char* model;
    std::size_t entries;
    std::size_t bytes;
    std::uint8_t code;
  } table[] = {{"32x32", 32, 96, 0x9}, {"64x64", 64, 192, 0xA}, {"8x8", 8, 24, 0x9}};
  for (const auto& c : table) {
    const Model& row = model(c.model);
    auto bytes = reply(row, {}, c.code);
    ASSERT_EQ(bytes.size(), c.bytes) << c.model;
    EXPECT_EQ(statusRouting(row, bytes).size(), c.entries) << c.model;
    bytes.pop_back();
    EXPECT_TRUE(statusRouting(row, bytes).empty()) << c.model;
  }
}

TEST(TritonReply, EveryByteValueReducesIntoTheTable) {
  // Byte, then what 32x32 and 8x8 (modulo 127) and 64x64 (the low seven bits) read it as.
  const struct {
    std::uint8_t byte;
    std::int32_t modulo;
    std::int32_t masked;
  } table[] = {{0x00, 0, 0},     {0x05, 5, 5},   {0x3F, 63, 63}, {0x7E, 126, 126}, {0x7F, 0, 127},
               {0x80, 1, 0},     {0x81, 2, 1},   {0xC5, 70, 69}, {0xFD, 126, 125}, {0xFE, 0, 126},
               {0xFF, 1, 127}};
  for (const auto& c : table) {
    EXPECT_EQ(reduce(model("32x32"), c.byte), c.modulo) << int(c.byte);
    EXPECT_EQ(reduce(model("8x8"), c.byte), c.modulo) << int(c.byte);
    EXPECT_EQ(reduce(model("64x64"), c.byte), c.masked) << int(c.byte);
  }
  for (const Model& row : kModels) {
    for (int value = 0; value < 256; ++value) {
      const std::int32_t reduced = reduce(row, static_cast<std::uint8_t>(value));
      ASSERT_GE(reduced, 0);
      ASSERT_LT(reduced, 128);
    }
  }
}

TEST(TritonCrosspoint, OnlyIndicesWithinTheRouterAreWithinSize) {
  for (const Model& row : kModels) {
    EXPECT_TRUE(withinSize(row, 0, 0));
    EXPECT_TRUE(withinSize(row, row.outputs - 1, row.inputs - 1));
    EXPECT_FALSE(withinSize(row, row.outputs, 0));
    EXPECT_FALSE(withinSize(row, 0, row.inputs));
    EXPECT_FALSE(withinSize(row, -1, 0));
    EXPECT_FALSE(withinSize(row, 0, -1));
    EXPECT_FALSE(withinSize(row, INT_MAX, INT_MIN));
  }
}

// The manual acknowledges a code-9 crosspoint with code 8 and a code-A one with code B, at any
// address; the one-byte acknowledgement echoes the command's own first byte and announces
// nothing more.
TEST(TritonAcknowledge, OnlyTheManualsCodeForTheCommandAnnouncesTwoMoreBytes) {
  for (int first = 0; first < 256; ++first) {
    const auto byte = static_cast<std::uint8_t>(first);
    EXPECT_EQ(startsAcknowledgeFrame(kCrosspointCode9, byte), (first >> 4) == 0x8) << first;
    EXPECT_EQ(startsAcknowledgeFrame(kCrosspointCodeA, byte), (first >> 4) == 0xB) << first;
    EXPECT_FALSE(startsAcknowledgeFrame(kStatusCode, byte)) << first;
  }
  EXPECT_EQ(kAcknowledgeFrameLength, 3u);
}

}  // namespace
}  // namespace zirido::triton
