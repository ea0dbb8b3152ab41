#include "app/platform/HostAndPort.hpp"

#include <algorithm>

namespace zirido {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<HostAndPort> splitHostAndPort(std::string_view text, std::uint16_t defaultPort) {
  // People paste addresses with stray spaces; a host never contains one.
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    HostAndPort result{std::string(text.substr(1, close - 1)), defaultPort};
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return result;
    if (rest.front() != ':') return std::nullopt;
    const auto port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    result.port = *port;
    return result;
  }
  const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 0) return HostAndPort{std::string(text), defaultPort};
  if (colons > 1) return HostAndPort{std::string(text), defaultPort};  // a bare IPv6 address
  const std::size_t colon = text.find(':');
  if (colon == 0) return std::nullopt;
  const auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostAndPort{std::string(text.substr(0, colon)), *port};
}

}  // namespace zirido
