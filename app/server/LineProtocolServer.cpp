#include "app/server/LineProtocolServer.hpp"

#include <optional>
#include <vector>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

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

// A port number as the protocol writes it: decimal digits only, within the 1024 ports.
std::optional<std::int32_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value >= kMaxPorts) return std::nullopt;
  return value;
}

constexpr const char* kIncorrectArgument = "INCORRECT ARGUMENT";

}  // namespace

std::string_view trimLineEnding(std::string_view line) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool isLineProtocolCommand(std::string_view firstLine) {
  const std::string_view line = trimLineEnding(firstLine);
  if (line.find(" HTTP/") != std::string_view::npos) return false;
  const auto parts = words(line);
  if (parts[0] == "MATRIXSIZE") return true;
  if (parts[0] != "SET" && parts[0] != "GET") return false;
  // "GET /path" without a version is still HTTP's business.
  if (parts.size() > 1 && !parts[1].empty() &&
      (parts[1].front() == '/' || parts[1].front() == '*' || parts[1].find("://") != std::string_view::npos)) {
    return false;
  }
  return true;
}

std::string answerLineCommand(const RouterQueries& router, std::string_view command, bool mayChange) {
  const auto parts = words(trimLineEnding(command));
  if (parts.size() == 1 && parts[0] == "MATRIXSIZE") {
    return std::to_string(router.numberOfInputs()) + "x" + std::to_string(router.numberOfOutputs());
  }
  if (parts.size() == 2 && parts[0] == "GET") {
    const auto output = portNumber(parts[1]);
    const auto object = output ? router.outputAtIndex(*output) : nullptr;
    if (!object) return kIncorrectArgument;
    return std::to_string(*output + 1) + " " + std::to_string(object->inputAsInt());
  }
  if (parts.size() == 3 && parts[0] == "SET") {
    const auto output = portNumber(parts[1]);
    const auto input = portNumber(parts[2]);
    const auto object = output ? router.outputAtIndex(*output) : nullptr;
    if (!object || !input || *input >= router.numberOfInputs()) {
      return kIncorrectArgument;
    }
    if (!mayChange) {
      ConsoleLog::log("Refused a line-protocol request to switch output %i: switching needs the API token", *output);
      return "FAILED";
    }
    ConsoleLog::log("Received line-protocol request to switch output %i to input %i", *output, *input);
    return object->switchToInput(*input) ? "OK" : "FAILED";
  }
  return kIncorrectArgument;
}

}  // namespace zirido
