#include "app/support/SupportConfigurationFile.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace zirido {

std::optional<SupportConfigurationObject> SupportConfigurationObject::read(const std::filesystem::path& file,
                                                                           const std::string& name,
                                                                           std::string* error) {
  using Result = SupportConfigurationObject;
  if (file.empty()) return configurationFailure<Result>(error, "no support configuration file is named");
  std::ifstream in(file);
  if (!in) return configurationFailure<Result>(error, "cannot read the support configuration " + file.string());
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_object())
    return configurationFailure<Result>(
        error, "the support configuration " + file.string() + " has no \"" + name + "\" object");
  Result object;
  for (const auto& [key, value] : json[name].items())
    if (value.is_string()) object.texts_[key] = value.get<std::string>();
  return object;
}

std::string SupportConfigurationObject::text(const std::string& key) const {
  const auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

}  // namespace zirido
