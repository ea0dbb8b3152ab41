#pragma once
// What a bench reads back through the REST API of the program it drives.

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/Loopback.hpp"

namespace zirido::bench {

// The 1-based input that GET /outputs/<output> shows, or -1.
inline int restInput(int httpPort, int output) {
  const std::string answer = test::httpExchange(
      httpPort, "GET /outputs/" + std::to_string(output) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  const auto json = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  return json.is_object() ? json.value("input", -1) : -1;
}

}  // namespace zirido::bench
