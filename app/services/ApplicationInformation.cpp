#include "app/services/ApplicationInformation.hpp"

#include <cstdlib>
#include <fstream>

#include "app/platform/ConsoleLog.hpp"
#include "zirido/Version.hpp"

namespace zirido {

ApplicationInformation::ApplicationInformation()
    : entries_({{"CFBundleName", "Tessaray Zirido"},
                {"CFBundleShortVersionString", kVersion},
                {"CFBundleVersion", kVersion},
                {"CFBundleIdentifier", "com.quorvel.TessarayZirido"},
                {"CFBundleSignature", "TSRY"},
                {"hockeyAppIdentifier", ""}}) {}

ApplicationInformation::ApplicationInformation(nlohmann::json entries) : entries_(std::move(entries)) {
  if (!entries_.is_object()) entries_ = nlohmann::json::object();
}

std::filesystem::path ApplicationInformation::defaultPath() {
  if (const char* file = std::getenv("ZIRIDO_APPLICATION_INFORMATION"); file != nullptr && *file != '\0') return file;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path("Resources") : exe.parent_path() / "Resources") / kFileName;
}

ApplicationInformation ApplicationInformation::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    ConsoleLog::log("Cannot read the application information %@; using the built-in values", file.string());
    return ApplicationInformation();
  }
  auto entries = nlohmann::json::parse(in, nullptr, false);
  if (!entries.is_object()) {
    ConsoleLog::log("The application information %@ is not a JSON object; using the built-in values", file.string());
    return ApplicationInformation();
  }
  return ApplicationInformation(std::move(entries));
}

std::string ApplicationInformation::string(std::string_view key) const {
  const auto it = entries_.find(key);
  return it != entries_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint32_t ApplicationInformation::signature() const {
  const std::string code = string("CFBundleSignature");
  if (code.size() != 4) return 0;
  std::uint32_t value = 0;
  for (unsigned char c : code) value = (value << 8) | c;
  return value;
}

}  // namespace zirido
