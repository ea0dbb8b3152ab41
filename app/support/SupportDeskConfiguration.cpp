#include "app/support/SupportDeskConfiguration.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace zirido {

std::optional<SupportDeskConfiguration> SupportDeskConfiguration::load(const std::filesystem::path& file,
                                                                       std::string* error) {
  auto fail = [&](std::string why) -> std::optional<SupportDeskConfiguration> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  if (file.empty()) return fail("no support configuration file is named");
  std::ifstream in(file);
  if (!in) return fail("cannot read the support configuration " + file.string());
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("desk") || !json["desk"].is_object())
    return fail("the support configuration " + file.string() + " has no \"desk\" object");
  const auto& desk = json["desk"];
  auto text = [&](const char* key) {
    const auto it = desk.find(key);
    return it != desk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SupportDeskConfiguration c{text("baseAddress"), text("agentEmail"), text("apiToken")};
  while (!c.baseAddress.empty() && c.baseAddress.back() == '/') c.baseAddress.pop_back();
  // Only the address is named in the reason: the account and its token stay out of every log.
  if (!c.complete())
    return fail("the support configuration " + file.string() +
                " lacks the desk's base address, the agent account or the API token");
  return c;
}

}  // namespace zirido
