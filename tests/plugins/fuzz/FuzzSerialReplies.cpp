// libFuzzer target: the reply parsers of the serial plug-ins, through their protocol functions.
// The first byte picks the protocol; the rest is what the router sent. Whatever the bytes,
// a parser names only outputs and inputs the router can have, or nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "plugins/evertz/EvertzProtocol.hpp"
#include "plugins/gvg-10xl-ascii/GVG10XLASCIIProtocol.hpp"
#include "plugins/k2000/K2000Protocol.hpp"
#include "plugins/knox/KnoxProtocol.hpp"
#include "plugins/kramer/KramerProtocol.hpp"
#include "plugins/panacea/PanaceaProtocol.hpp"
#include "plugins/sigma-mrx/SigmaMRXProtocol.hpp"
#include "plugins/sony/SonyProtocol.hpp"
#include "plugins/triton/TritonProtocol.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

// The first N bytes of the reply, zeros past its end, as the drivers read fixed-length replies.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(Bytes bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

void evertzReply(Bytes bytes) {
  zirido::evertz::ReplyLineParser parser;
  std::size_t fed = 0;
  for (const std::uint8_t byte : bytes) {
    if (byte == zirido::evertz::kCarriageReturn || fed++ == zirido::evertz::kReplyLineLimit) break;
    parser.feed(byte);
  }
  if (const auto point = parser.crosspoint(zirido::evertz::kOutputs, zirido::evertz::kInputs))
    check(point->output >= 0 && point->output < zirido::evertz::kOutputs && point->input >= 0 &&
          point->input < zirido::evertz::kInputs);
  const auto head = fixed<zirido::evertz::kSwitchReplyLength>(bytes);
  (void)zirido::evertz::isRefusal(head);
}

void gvgReply(Bytes bytes) {
  for (const std::uint8_t byte : bytes)
    if (const auto input = zirido::gvg10xl::replyInput(byte)) check(*input >= 0 && *input < 16);
}

void k2000Reply(Bytes bytes) {
  const auto reply = fixed<4>(bytes);
  const auto input = zirido::k2000::statusInput(reply);
  check(input >= -1 && input < 127);
  if (const auto count = zirido::k2000::inputCount(reply)) check(*count >= 0 && *count < 128);
  if (const auto count = zirido::k2000::outputCount(reply)) check(*count >= 0 && *count < 128);
}

void knoxReply(Bytes bytes) {
  if (const auto routing = zirido::knox::reportedRouting(fixed<zirido::knox::kStatusReplyLength>(bytes)))
    check(routing->output0 >= -1 && routing->output0 < 16 && routing->output1 >= -1 && routing->output1 < 16);
  (void)zirido::knox::isAcknowledge(fixed<zirido::knox::kSwitchReplyLength>(bytes));
}

void kramerReply(Bytes bytes) {
  if (const auto routing = zirido::kramer::parseStatus(fixed<zirido::kramer::kStatusLength>(bytes)))
    check(routing->output0 >= -1 && routing->output0 < zirido::kramer::kInputs && routing->output1 >= -1 &&
          routing->output1 < zirido::kramer::kInputs);
  (void)zirido::kramer::isAcknowledge(fixed<zirido::kramer::kAcknowledgeLength>(bytes));
}

// As the driver reads an answer: up to the prompt, at most the answer limit.
void panaceaAnswer(Bytes bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), zirido::panacea::kPrompt);
  const auto answer = zirido::panacea::decodeAnswer(
      bytes.first(std::min<std::size_t>(static_cast<std::size_t>(end - bytes.begin()), zirido::panacea::kAnswerLimit)));
  if (!answer) return;
  for (const std::string_view part : zirido::panacea::splitAtLevel(*answer)) {
    check(part.data() >= answer->data() && part.data() + part.size() <= answer->data() + answer->size());
    if (const auto size = zirido::panacea::parseSizePart(part))
      check(size->inputs >= 1 && size->inputs <= 1024 && size->outputs >= 1 && size->outputs <= 1024);
    if (const auto status = zirido::panacea::parseStatusPart(part)) check(status->items.size() <= part.size());
  }
}

// A status frame is exactly 130 bytes: the reply is cut or padded to that, its framing bytes
// set when the first byte is odd, so that the routing bytes are read too.
void sigmaReply(Bytes bytes) {
  (void)zirido::sigmamrx::parseStatusFrame(bytes);
  auto frame = fixed<zirido::sigmamrx::kStatusFrameLength>(bytes.empty() ? bytes : bytes.subspan(1));
  if (!bytes.empty() && (bytes[0] & 1) != 0) {
    frame.front() = zirido::sigmamrx::kStatusFrameStart;
    frame.back() = zirido::sigmamrx::kStatusFrameEnd;
  }
  const auto status = zirido::sigmamrx::parseStatusFrame(frame);
  if (status.verdict == zirido::sigmamrx::StatusFrame::Verdict::Routing)
    for (const std::int32_t input : status.inputs) check(input >= -1 && input < zirido::sigmamrx::kInputs);
  if (status.verdict == zirido::sigmamrx::StatusFrame::Verdict::BadInput)
    check(status.badOutput >= 0 && status.badOutput < zirido::sigmamrx::kOutputs);
  (void)zirido::sigmamrx::isSwitchAccepted(bytes);
}

void sonyReply(Bytes bytes) {
  for (const std::uint8_t byte : bytes)
    check(zirido::sony::isAcknowledge(byte) == (byte == zirido::sony::kAcknowledge));
}

// The first byte after the selector picks the model; the rest is one 256-byte record.
void tritonReply(Bytes bytes) {
  if (bytes.empty()) return;
  const auto& model = zirido::triton::kModels[bytes[0] % zirido::triton::kModels.size()];
  const auto record = bytes.subspan(1, std::min(bytes.size() - 1, zirido::triton::kRecordLength));
  const auto routing = zirido::triton::statusRouting(model, record);
  check(routing.size() <= static_cast<std::size_t>(model.statusEntries));
  for (const auto& entry : routing)
    check(entry.output >= 0 && entry.output < 128 && entry.input >= 0 && entry.input < 128);
  if (record.size() >= 1)
    for (const std::uint8_t code : model.switchCodes.codes())
      (void)zirido::triton::startsAcknowledgeFrame(code, record[0]);
}

constexpr std::array kProtocols{evertzReply,   gvgReply,   k2000Reply, knoxReply,  kramerReply,
                                panaceaAnswer, sigmaReply, sonyReply,  tritonReply};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kProtocols[data[0] % kProtocols.size()](Bytes(data + 1, size - 1));
  return 0;
}
