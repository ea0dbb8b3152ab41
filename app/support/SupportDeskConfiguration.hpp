#pragma once
// Where the support desk is and how this program signs in to it: the desk's base address,
// the agent account's e-mail address and its API token. They live in the same support
// configuration file as the storage settings (see StorageConfiguration), under "desk", never
// in the program, and they are never written to a log or the support folder.
//
//   {"desk": {"baseAddress": "https://support.example.com", "agentEmail": "agent@example.com",
//             "apiToken": "..."}}

#include <filesystem>
#include <optional>
#include <string>

namespace zirido {

struct SupportDeskConfiguration {
  std::string baseAddress;  // "https://host[:port]", without a trailing "/"
  std::string agentEmail;
  std::string apiToken;

  bool complete() const { return !baseAddress.empty() && !agentEmail.empty() && !apiToken.empty(); }

  // The file's "desk" object; nothing, with the reason in `error`, when it cannot be read or
  // lacks a value. A trailing "/" of the base address is dropped.
  static std::optional<SupportDeskConfiguration> load(const std::filesystem::path& file, std::string* error = nullptr);
};

}  // namespace zirido
