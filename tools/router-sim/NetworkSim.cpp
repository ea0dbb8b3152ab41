#include "tools/router-sim/NetworkSim.hpp"

#include <cstdio>

namespace zirido::sim {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<int> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> listenOn(asio::ip::tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                                    std::string& error) {
  using asio::ip::tcp;
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "'" + host + "' is not an IP address";
    return std::nullopt;
  }
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return std::nullopt;
  }
  const auto local = acceptor.local_endpoint();
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) for
  // "[" + text + "]".
  std::string shown;
  if (local.address().is_v6()) shown += '[';
  shown += local.address().to_string();
  if (local.address().is_v6()) shown += ']';
  shown += ':';
  shown += std::to_string(local.port());
  return shown;
}

std::optional<std::string> SimArgs::value() {
  if (i_ + 1 >= argc_) {
    std::fprintf(stderr, "router-sim %s: %s needs a value\n", simulator_, argv_[i_]);
    return std::nullopt;
  }
  return std::string(argv_[++i_]);
}

bool SimArgs::number(int low, int high, int& target) {
  const auto text = value();
  if (!text) return false;
  const auto parsed = wholeNumber(*text);
  if (!parsed || *parsed < low || *parsed > high) {
    std::fprintf(stderr, "router-sim %s: %s needs a number from %d to %d\n", simulator_, argv_[i_ - 1], low, high);
    return false;
  }
  target = *parsed;
  return true;
}

bool SimArgs::listenAddress(std::string& host, std::uint16_t& port) {
  const auto text = value();
  if (!text) return false;
  const std::size_t colon = text->rfind(':');
  std::string h = colon == std::string::npos ? std::string() : text->substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const auto p = colon == std::string::npos ? std::nullopt : wholeNumber(text->substr(colon + 1));
  if (h.empty() || !p || *p > 65535) {
    std::fprintf(stderr, "router-sim %s: --listen needs HOST:PORT\n", simulator_);
    return false;
  }
  host = std::move(h);
  port = static_cast<std::uint16_t>(*p);
  return true;
}

}  // namespace zirido::sim
