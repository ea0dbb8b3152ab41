#include "app/support/StorageConfiguration.hpp"

#include <cstdlib>

#include "app/support/SupportConfigurationFile.hpp"

namespace zirido {

std::optional<StorageConfiguration> StorageConfiguration::load(const std::filesystem::path& file, std::string* error) {
  const auto storage = SupportConfigurationObject::read(file, "storage", error);
  if (!storage) return std::nullopt;
  StorageConfiguration c{storage->text("endpoint"), storage->text("bucket"), storage->text("accessKey"),
                         storage->text("secretKey")};
  if (!c.complete())
    return configurationFailure<StorageConfiguration>(
        error, "the support configuration " + file.string() + " lacks the endpoint, the bucket or the credentials");
  // Credentials and the customer's files go there: only to a web address that says how, never
  // to a bare host taken as plain http, nor to any other scheme the transfer library knows.
  if (!c.endpoint.starts_with("https://") && !c.endpoint.starts_with("http://"))
    return configurationFailure<StorageConfiguration>(
        error, "the support configuration " + file.string() + " names a storage endpoint that does not start with "
                   "https:// or http://");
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
