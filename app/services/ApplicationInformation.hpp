#pragma once
// The application's identity: one JSON object in bin/Resources/ApplicationInformation.json,
// written by the build from the project's version and editable by packagers (the update
// feed's identifier, the addresses). ZIRIDO_APPLICATION_INFORMATION names another file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zirido {

class ApplicationInformation {
 public:
  static constexpr const char* kFileName = "ApplicationInformation.json";

  // The build's own values, used when the file is missing or unreadable.
  ApplicationInformation();
  explicit ApplicationInformation(nlohmann::json entries);

  // Reads the file; a missing or corrupt one gives the build's values and one console line.
  static ApplicationInformation load(const std::filesystem::path& file = defaultPath());
  // $ZIRIDO_APPLICATION_INFORMATION, else Resources/ApplicationInformation.json beside the program.
  static std::filesystem::path defaultPath();

  // The text of an entry; "" when it is missing or not a text.
  std::string string(std::string_view key) const;
  const nlohmann::json& entries() const { return entries_; }

  std::string bundleName() const { return string("CFBundleName"); }
  std::string bundleVersionString() const { return string("CFBundleShortVersionString"); }
  std::string bundleBuildVersion() const { return string("CFBundleVersion"); }
  std::string bundleIdentifier() const { return string("CFBundleIdentifier"); }
  std::string hockeyAppIdentifier() const { return string("hockeyAppIdentifier"); }
  std::string downloadURL() const { return string("applicationDownloadURL"); }
  std::string updateFeedURL() const { return string("UpdateFeedURL"); }
  std::string websiteURL() const { return string("WebsiteURL"); }
  std::string knowledgeBaseURL() const { return string("KnowledgeBaseURL"); }
  // The four-character code as a number, first character in the top byte; 0 unless the
  // entry has exactly four characters.
  std::uint32_t signature() const;

 private:
  nlohmann::json entries_;
};

}  // namespace zirido
