#pragma once
// One object of the support configuration file (JSON), read for the pieces that live there:
// the storage service ("storage") and the support desk ("desk").

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zirido {

class SupportConfigurationObject {
 public:
  // The file's object `name`; nothing, with the reason in `error`, when the file cannot be
  // read or has no such object.
  static std::optional<SupportConfigurationObject> read(const std::filesystem::path& file, const std::string& name,
                                                        std::string* error);
  // The member `key` when it is text; "" when it is missing or anything else.
  std::string text(const std::string& key) const;

 private:
  std::map<std::string, std::string> texts_;
};

// Puts `why` into `error` (when one is asked for) and gives nothing, for a load that fails.
template <typename T>
std::optional<T> configurationFailure(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

}  // namespace zirido
