#include "app/support/StorageConfiguration.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace zirido {

std::optional<StorageConfiguration> StorageConfiguration::load(const std::filesystem::path& file, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<StorageConfiguration> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  if (file.empty()) return fail("no support configuration file is named");
  std::ifstream in(file);
  if (!in) return fail("cannot read the support configuration " + file.string());
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("storage") || !json["storage"].is_object())
    return fail("the support configuration " + file.string() + " has no \"storage\" object");
  const auto& storage = json["storage"];
  auto text = [&](const char* key) {
    const auto it = storage.find(key);
    return it != storage.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  StorageConfiguration c{text("endpoint"), text("bucket"), text("accessKey"), text("secretKey")};
  if (!c.complete())
    return fail("the support configuration " + file.string() + " lacks the endpoint, the bucket or the credentials");
  return c;
}

std::filesystem::path StorageConfiguration::configurationPath(const ApplicationInformation& information,
                                                              const std::filesystem::path& informationFile) {
  if (const char* file = std::getenv("ZIRIDO_SUPPORT_CONFIGURATION"); file != nullptr && *file != '\0') return file;
  const std::filesystem::path named = information.string("SupportConfigurationFile");
  if (named.empty() || named.is_absolute()) return named;
  return informationFile.parent_path() / named;
}

}  // namespace zirido
