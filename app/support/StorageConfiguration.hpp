#pragma once
// Where large support files are stored: the storage service's endpoint, the bucket and the
// account's credentials. They live in a support configuration file (JSON) that the
// application information's "SupportConfigurationFile" entry or $ZIRIDO_SUPPORT_CONFIGURATION
// names, never in the program, and they are never written to a log or the support folder.
//
//   {"storage": {"endpoint": "http://storage.example:9000", "bucket": "support",
//                "accessKey": "...", "secretKey": "..."}}

#include <filesystem>
#include <optional>
#include <string>

#include "app/services/ApplicationInformation.hpp"

namespace zirido {

struct StorageConfiguration {
  std::string endpoint;  // "http://host:port"; "http://" is assumed when no scheme is given
  std::string bucket;
  std::string accessKey;
  std::string secretKey;

  bool complete() const { return !endpoint.empty() && !bucket.empty() && !accessKey.empty() && !secretKey.empty(); }

  // The file's "storage" object; nothing, with the reason in `error`, when it cannot be read.
  static std::optional<StorageConfiguration> load(const std::filesystem::path& file, std::string* error = nullptr);
  // $ZIRIDO_SUPPORT_CONFIGURATION, else the information's "SupportConfigurationFile" (a
  // relative path is taken beside the information file); empty when neither names one.
  static std::filesystem::path configurationPath(const ApplicationInformation& information,
                                                 const std::filesystem::path& informationFile);
};

}  // namespace zirido
