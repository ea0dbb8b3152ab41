#include "app/protocols/line/LineProtocol.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "app/platform/LeadingInteger.hpp"
#include "app/platform/Utf8.hpp"

namespace zirido::line_protocol {
namespace {

bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// U+0080 to U+009F, the second block of control characters, in UTF-8.
bool isC1Control(unsigned char lead, unsigned char next) { return lead == 0xC2 && next >= 0x80 && next <= 0x9F; }

std::size_t countParts(std::string_view text, char separator) {
  std::size_t parts = 1;
  for (char c : text) parts += c == separator ? 1 : 0;
  return parts;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

// A port number as the protocol writes it: decimal digits only, within the table.
std::optional<std::int32_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value >= kMaxPortNumber) return std::nullopt;
  return value;
}

}  // namespace

std::string setCommand(std::int32_t output, std::int32_t input) {
  return "SET " + std::to_string(output) + " " + std::to_string(input);
}

std::string getCommand(std::int32_t output) { return "GET " + std::to_string(output); }

std::string encodeCommand(std::string_view command) {
  std::string bytes(command);
  bytes += kCommandEnding;
  return bytes;
}

std::string_view trimControlCharacters(std::string_view bytes) {
  for (;;) {
    if (!bytes.empty() && isAsciiControl(static_cast<unsigned char>(bytes.front()))) {
      bytes.remove_prefix(1);
    } else if (bytes.size() >= 2 && isC1Control(static_cast<unsigned char>(bytes[0]),
                                                 static_cast<unsigned char>(bytes[1]))) {
      bytes.remove_prefix(2);
    } else {
      break;
    }
  }
  for (;;) {
    const std::size_t n = bytes.size();
    if (n > 0 && isAsciiControl(static_cast<unsigned char>(bytes.back()))) {
      bytes.remove_suffix(1);
    } else if (n >= 2 && isC1Control(static_cast<unsigned char>(bytes[n - 2]), static_cast<unsigned char>(bytes[n - 1]))) {
      bytes.remove_suffix(2);
    } else {
      break;
    }
  }
  return bytes;
}

std::int32_t leadingInteger(std::string_view text) {
  // Read as strtol would: vertical tab and form feed are blanks here too.
  const auto start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(zirido::leadingInteger(text.substr(start)), INT_MIN, INT_MAX));
}

Reply recognizeReply(std::string_view bytes) {
  Reply reply;
  if (!isValidUtf8(bytes)) return reply;
  const std::string_view text = trimControlCharacters(bytes);
  reply.text = std::string(text);
  if (text == "OK" || text == "FAILED" || text == "INCORRECT ARGUMENT") {
    reply.kind = Reply::Kind::Answer;
    return reply;
  }
  if (const auto x = text.find('x'); x != std::string_view::npos) {
    reply.kind = Reply::Kind::Size;
    if (countParts(text, 'x') == 2) {
      reply.sizeHasTwoParts = true;
      reply.first = leadingInteger(text.substr(0, x));
      reply.second = leadingInteger(text.substr(x + 1));
    }
    return reply;
  }
  if (countParts(text, ' ') == 2) {
    const auto space = text.find(' ');
    reply.kind = Reply::Kind::Routing;
    reply.first = leadingInteger(text.substr(0, space));
    reply.second = leadingInteger(text.substr(space + 1));
    return reply;
  }
  return reply;
}

std::string_view trimLineEnding(std::string_view line) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool isLineProtocolCommand(std::string_view firstLine) {
  const std::string_view line = trimLineEnding(firstLine);
  if (line.find(" HTTP/") != std::string_view::npos) return false;
  const auto parts = words(line);
  if (parts[0] == kMatrixSizeCommand) return true;
  if (parts[0] != "SET" && parts[0] != "GET") return false;
  // "GET /path" without a version is still HTTP's business.
  if (parts.size() > 1 && !parts[1].empty() &&
      (parts[1].front() == '/' || parts[1].front() == '*' || parts[1].find("://") != std::string_view::npos)) {
    return false;
  }
  return true;
}

Command parseCommand(std::string_view line) {
  const auto parts = words(trimLineEnding(line));
  Command command;
  if (parts.size() == 1 && parts[0] == kMatrixSizeCommand) {
    command.kind = Command::Kind::MatrixSize;
  } else if (parts.size() == 2 && parts[0] == "GET") {
    if (const auto output = portNumber(parts[1])) {
      command.kind = Command::Kind::Get;
      command.output = *output;
    }
  } else if (parts.size() == 3 && parts[0] == "SET") {
    const auto output = portNumber(parts[1]);
    const auto input = portNumber(parts[2]);
    if (output && input) {
      command.kind = Command::Kind::Set;
      command.output = *output;
      command.input = *input;
    }
  }
  return command;
}

std::string sizeReply(std::int32_t inputs, std::int32_t outputs) {
  return std::to_string(inputs) + "x" + std::to_string(outputs);
}

std::string routingReply(std::int32_t output, std::int32_t input) {
  return std::to_string(output + 1) + " " + std::to_string(input);
}

}  // namespace zirido::line_protocol
