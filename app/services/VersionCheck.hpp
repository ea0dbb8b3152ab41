#pragma once
// The update check's pure part: versions as the feed writes them, which of two is greater,
// the latest release (or beta) in a feed document, and what the user is told about it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirido {

struct AppVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::int32_t betaNumber = 0;
  bool isBeta = false;
  std::int32_t minimumSystemVersion = 0;  // major x 100 + minor
  std::string versionString;
};

// The integer at the start of a text (after white space, with a sign), 0 when there is none;
// values beyond 32 bits stop at the limit.
std::int32_t leadingInt(std::string_view text);

// "3.1.2b1" split at "." and read: 3, 1, 2, beta 1.
AppVersion readDigit(const std::vector<std::string>& parts);
std::vector<std::string> splitVersion(std::string_view text);
// The greater by major, minor, patch, beta number; `first` when they are equal.
const AppVersion& compareAppVersion(const AppVersion& first, const AppVersion& second);
// Reads one feed item's version and returns the greater of it and `latest` (the item when equal).
AppVersion getHockeyAppLatestVersion(const std::vector<std::string>& parts, std::int32_t minimumMacOsVersionRequired,
                                     const std::string& currentVersionString, const AppVersion& latest);

// The latest version a feed offers to a program running `running`; nothing when the document
// is not XML. Betas count only for a running beta. Items with a negative version number or one
// of ten digits or more are passed over.
std::optional<AppVersion> latestVersionInFeed(std::string_view document, const AppVersion& running);

struct VersionNotification {
  std::string title;
  std::string informativeText;
  std::string actionButtonTitle = "Upgrade";
  std::string otherButtonTitle = "Close";
};

// What to tell a user running `current` on system `systemVersion` about `latest`; nothing when
// it is not newer.
std::optional<VersionNotification> showVersionNotification(std::int32_t systemVersion, const AppVersion& current,
                                                           const AppVersion& latest);

}  // namespace zirido
