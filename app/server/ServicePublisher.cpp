#include "app/server/ServicePublisher.hpp"

#include <unistd.h>

#include <array>

namespace zirido {

std::string encodeTXTRecord(const TXTRecord& record) {
  std::string out;
  for (const auto& [key, value] : record) {
    const std::string entry = key + "=" + value;
    if (key.empty() || entry.size() > 255) continue;
    out.push_back(static_cast<char>(entry.size()));
    out += entry;
  }
  return out;
}

std::string defaultServiceName() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "localhost";
  std::string name(buffer.data());
  constexpr std::string_view kLocal = ".local";
  if (name.size() > kLocal.size() && name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return name;
}

}  // namespace zirido
