// The Kramer 8x2 router's commands and replies, byte for byte.

#include <gtest/gtest.h>

#include "plugins/kramer/KramerProtocol.hpp"

namespace zirido::kramer {
namespace {

struct SwitchBytes {
  std::int32_t address, output, input;
  Command bytes;
};

TEST(KramerProtocol, SwitchCommandCarriesTheAddressAndTheCrosspointCode) {
  const SwitchBytes table[] = {
      {0, 0, 0, {0x00, 0x81}},  {3, 1, 7, {0x03, 0x90}},  {9, 0, 2, {0x01, 0x85}},   // only 3 address bits
      {7, 0, 7, {0x07, 0x8f}},  {0, 1, 0, {0x00, 0x82}},  {-1, 1, 3, {0x07, 0x88}},  // -1 keeps its low bits
      {0, 2, 0, {0x00, 0x00}},  {0, -1, 0, {0x00, 0x00}},                            // no such output: 0x00
      {0, 0, 63, {0x00, 0xff}}, {0, 0, 64, {0x00, 0x01}},  // the code is cut to 8 bits (the driver refuses these)
  };
  for (const auto& row : table) {
    EXPECT_EQ(switchCommand(row.address, row.output, row.input), row.bytes)
        << row.address << " " << row.output << " " << row.input;
  }
}

TEST(KramerProtocol, StatusQueryIsTheAddressAndA1) {
  EXPECT_EQ(statusQuery(0), (Command{0x00, 0xa1}));
  EXPECT_EQ(statusQuery(6), (Command{0x06, 0xa1}));
  EXPECT_EQ(statusQuery(14), (Command{0x06, 0xa1}));
}

TEST(KramerProtocol, AcknowledgeIsTwoInTheSecondBytesLowFiveBits) {
  const std::pair<Acknowledge, bool> table[] = {
      {{0x30, 0x42}, true},  {{0x00, 0x02}, true},  {{0xff, 0xe2}, true},  {{0x30, 0x82}, true},
      {{0x30, 0x43}, false}, {{0x30, 0x00}, false}, {{0x02, 0x30}, false}, {{0x30, 0x1f}, false},
  };
  for (const auto& [reply, accepted] : table) EXPECT_EQ(isAcknowledge(reply), accepted) << int(reply[1]);
}

struct StatusCase {
  Status reply;
  std::optional<Routing> routing;
};

TEST(KramerProtocol, StatusReplyGivesBothOutputsOrNothing) {
  const StatusCase table[] = {
      {{0x30, 0x85, 0x30, 0x84}, Routing{2, 1}},
      {{0x30, 0x81, 0x30, 0x82}, Routing{0, 0}},
      {{0x30, 0x8f, 0x30, 0x90}, Routing{7, 7}},
      {{0x30, 0x05, 0x30, 0x04}, Routing{2, 1}},  // the high bits are not looked at
      {{0x31, 0x85, 0x30, 0x84}, std::nullopt},   // wrong markers
      {{0x30, 0x85, 0x20, 0x84}, std::nullopt},
      {{0x30, 0x80, 0x30, 0x84}, Routing{-1, 1}},  // code 0: input -1, no input
      {{0x30, 0x9f, 0x30, 0x84}, std::nullopt},  // input 15 of 8
      {{0x30, 0x91, 0x30, 0x84}, std::nullopt},  // input 8 of 8
      {{0x30, 0x85, 0x30, 0xa0}, Routing{2, -1}},  // second output: input -1, no input
      {{0x30, 0x85, 0x30, 0x9e}, std::nullopt},  // second output: input 14
  };
  for (const auto& row : table) {
    EXPECT_EQ(parseStatus(row.reply), row.routing) << int(row.reply[1]) << " " << int(row.reply[3]);
  }
  // Every input as the switch command codes it and the router reports it: 0x81 + 2 x input on
  // the first output, 0x82 + 2 x input on the second.
  const std::pair<std::uint8_t, std::uint8_t> codes[kInputs] = {{0x81, 0x82}, {0x83, 0x84}, {0x85, 0x86},
                                                                 {0x87, 0x88}, {0x89, 0x8a}, {0x8b, 0x8c},
                                                                 {0x8d, 0x8e}, {0x8f, 0x90}};
  for (std::int32_t input = 0; input < kInputs; ++input) {
    const auto [first, second] = codes[input];
    EXPECT_EQ(parseStatus({0x30, first, 0x30, second}), (Routing{input, input})) << input;
    EXPECT_EQ(switchCommand(0, 0, input), (Command{0x00, first})) << input;
    EXPECT_EQ(switchCommand(0, 1, input), (Command{0x00, second})) << input;
  }
}

TEST(KramerProtocol, LineIs1200Baud8N1WithoutFlowControl) {
  EXPECT_EQ(kLine, (SerialLineSettings{1200, 'n', 8, 1, 'n'}));
  EXPECT_EQ(kReplyTimeoutSeconds, 1.0);
}

}  // namespace
}  // namespace zirido::kramer
