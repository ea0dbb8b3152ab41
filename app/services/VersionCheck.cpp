#include "app/services/VersionCheck.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <tuple>

#include <pugixml.hpp>

namespace zirido {
namespace {

std::int32_t clamp32(long long value) {
  return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max()));
}

// Before and after the first "b": the number and the beta number of one version part.
bool splitBeta(const std::string& part, std::int32_t& number, std::int32_t& beta) {
  const auto b = part.find('b');
  if (b == std::string::npos) {
    number = leadingInt(part);
    beta = 0;
    return false;
  }
  number = leadingInt(std::string_view(part).substr(0, b));
  beta = leadingInt(std::string_view(part).substr(b + 1));
  return true;
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A version no release carries: a negative number, or one of ten digits or more (which no
// longer reads as what it says).
bool absurdVersion(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') return true;
    digits = std::isdigit(static_cast<unsigned char>(c)) ? digits + 1 : 0;
    if (digits >= 10) return true;
  }
  return false;
}

}  // namespace

std::int32_t leadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 32);
  }
  return clamp32(negative ? -value : value);
}

std::vector<std::string> splitVersion(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

AppVersion readDigit(const std::vector<std::string>& parts) {
  AppVersion version;
  if (parts.empty()) return version;
  version.major = leadingInt(parts[0]);
  if (parts.size() > 1) version.isBeta = splitBeta(parts[1], version.minor, version.betaNumber);
  if (parts.size() > 2 && splitBeta(parts[2], version.patch, version.betaNumber)) version.isBeta = true;
  return version;
}

const AppVersion& compareAppVersion(const AppVersion& first, const AppVersion& second) {
  const auto key = [](const AppVersion& v) { return std::tie(v.major, v.minor, v.patch, v.betaNumber); };
  return key(second) > key(first) ? second : first;
}

AppVersion getHockeyAppLatestVersion(const std::vector<std::string>& parts, std::int32_t minimumMacOsVersionRequired,
                                     const std::string& currentVersionString, const AppVersion& latest) {
  AppVersion item = readDigit(parts);
  item.minimumSystemVersion = minimumMacOsVersionRequired;
  item.versionString = currentVersionString;
  // The later item wins a tie.
  return compareAppVersion(item, latest);
}

std::optional<AppVersion> latestVersionInFeed(std::string_view document, const AppVersion& running) {
  pugi::xml_document xml;
  if (!xml.load_buffer(document.data(), document.size())) return std::nullopt;
  AppVersion bestRelease;
  AppVersion bestBeta;
  for (const pugi::xpath_node& node : xml.select_nodes("//rss/channel/item")) {
    const pugi::xml_node item = node.node();
    std::int32_t minimumSystem = 0;
    if (const auto element = item.child("sparkle:minimumSystemVersion")) {
      const auto parts = splitVersion(trimmed(element.child_value()));
      const long long value = 100LL * leadingInt(parts[0]) + (parts.size() > 1 ? leadingInt(parts[1]) : 0);
      minimumSystem = clamp32(value);
    }
    const std::string versionText = item.child("enclosure").attribute("sparkle:shortVersionString").value();
    if (absurdVersion(versionText)) continue;
    std::string lower = versionText;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    AppVersion& best = lower.find('b') != std::string::npos ? bestBeta : bestRelease;
    best = getHockeyAppLatestVersion(splitVersion(versionText), minimumSystem, versionText, best);
  }
  return running.isBeta ? compareAppVersion(bestRelease, bestBeta) : bestRelease;
}

std::optional<VersionNotification> showVersionNotification(std::int32_t systemVersion, const AppVersion& current,
                                                           const AppVersion& latest) {
  std::string content;
  if (latest.major > current.major) {
    content = latest.minimumSystemVersion > systemVersion
                  ? "Note that it might be a paid upgrade and it is not compatible with your macOS version. Check our "
                    "website for more info on the system requirements, upgrade cost and the new features."
                  : "Note that it might be a paid upgrade. Check our website for more info on the upgrade cost and "
                    "the new features.";
  } else if (latest.major == current.major) {
    const bool newer =
        latest.minor > current.minor ||
        (latest.minor == current.minor &&
         (latest.patch > current.patch || (current.patch == 0 && latest.betaNumber > current.betaNumber) ||
          (latest.patch == current.patch && current.isBeta && latest.betaNumber > current.betaNumber)));
    if (!newer) return std::nullopt;
    content = "Check our website for more information.";
  } else {
    return std::nullopt;
  }
  VersionNotification notification;
  notification.title = "Version " + latest.versionString + " is now available!";
  notification.informativeText = std::move(content);
  return notification;
}

}  // namespace zirido
