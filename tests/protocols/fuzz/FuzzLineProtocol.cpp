// libFuzzer target: the line protocol, replies as the client reads them and command lines as
// the server reads them. Every number taken must lie inside the routing table, and a command
// that parses must be the one its own encoding gives back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/protocols/line/LineProtocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zirido::line_protocol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const Reply reply = recognizeReply(bytes);
  if (reply.kind == Reply::Kind::Answer && reply.text != kOk && reply.text != kFailed &&
      reply.text != kIncorrectArgument)
    std::abort();

  // The server reads line by line.
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.size() <= kMaxLine) {
      (void)isLineProtocolCommand(line);
      const Command command = parseCommand(trimLineEnding(line));
      switch (command.kind) {
        case Command::Kind::Set:
          if (command.input < 0 || command.input >= kMaxPortNumber) std::abort();
          [[fallthrough]];
        case Command::Kind::Get:
          if (command.output < 0 || command.output >= kMaxPortNumber) std::abort();
          break;
        default:
          break;
      }
      if (command.kind == Command::Kind::Set &&
          parseCommand(trimLineEnding(encodeCommand(setCommand(command.output, command.input)))) != command)
        std::abort();
      if (command.kind == Command::Kind::Get &&
          parseCommand(trimLineEnding(encodeCommand(getCommand(command.output)))) != command)
        std::abort();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
