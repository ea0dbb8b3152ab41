#include "app/support/SupportDeskConfiguration.hpp"

#include "app/support/SupportConfigurationFile.hpp"

namespace zirido {

std::optional<SupportDeskConfiguration> SupportDeskConfiguration::load(const std::filesystem::path& file,
                                                                       std::string* error) {
  const auto desk = SupportConfigurationObject::read(file, "desk", error);
  if (!desk) return std::nullopt;
  SupportDeskConfiguration c{desk->text("baseAddress"), desk->text("agentEmail"), desk->text("apiToken")};
  while (!c.baseAddress.empty() && c.baseAddress.back() == '/') c.baseAddress.pop_back();
  // Only the address is named in the reason: the account and its token stay out of every log.
  if (!c.complete())
    return configurationFailure<SupportDeskConfiguration>(
        error, "the support configuration " + file.string() +
                   " lacks the desk's base address, the agent account or the API token");
  return c;
}

}  // namespace zirido
