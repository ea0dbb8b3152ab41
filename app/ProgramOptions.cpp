#include "app/ProgramOptions.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/platform/SettingsStore.hpp"
#include "zirido/Version.hpp"

namespace zirido {

std::optional<int> parseProgramOptions(int argc, char** argv, const char* programName, const char* usage,
                                       ProgramOptions& options, const ForeignOptions& foreign) {
  options.settings = SettingsStore::defaultPath();
  bool settingsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", programName, kVersion);
      return 0;
    }
    if (arg == "--settings" || arg.starts_with("--settings=")) {
      std::string value;
      if (arg == "--settings" && i + 1 < argc) {
        value = argv[++i];
      } else if (arg != "--settings") {
        value = std::string(arg.substr(std::string_view("--settings=").size()));
      }
      if (value.empty()) {
        std::fprintf(stderr, "%s: --settings needs a file name\n", programName);
        return 2;
      }
      options.settings = value;
      settingsGiven = true;
      continue;
    }
    if (arg == "--dbus" || arg.starts_with("--dbus=")) {
      std::string_view value;
      if (arg == "--dbus" && i + 1 < argc) {
        value = argv[++i];
      } else if (arg != "--dbus") {
        value = arg.substr(std::string_view("--dbus=").size());
      }
      const auto bus = scriptingBusNamed(value);
      if (!bus) {
        std::fprintf(stderr, "%s: --dbus takes session, system or none\n", programName);
        return 2;
      }
      options.dbus = *bus;
      continue;
    }
    if (const int taken = foreign ? foreign(arg) : 0; taken > 0) {
      if (i + taken > argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", programName, argv[i]);
        return 2;
      }
      i += taken - 1;
      continue;
    }
    std::fprintf(stderr, "%s: unknown option '%s'\n%s", programName, argv[i], usage);
    return 2;
  }
  // A new account has no settings folder yet: the default one is made. A folder named by the
  // user is never made, so that a mistyped --settings path is told rather than created.
  if (!settingsGiven) {
    std::error_code ec;
    std::filesystem::create_directories(options.settings.parent_path(), ec);
    if (ec) {
      std::fprintf(stderr, "%s: cannot create the settings folder '%s': %s\n", programName,
                   options.settings.parent_path().c_str(), ec.message().c_str());
      return 2;
    }
  }
  if (auto problem = settingsPathProblem(options.settings)) {
    std::fprintf(stderr, "%s: settings file '%s' %s\n", programName, options.settings.c_str(), problem->c_str());
    return 2;
  }
  return std::nullopt;
}

std::optional<std::string> settingsPathProblem(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    if (std::filesystem::is_directory(file, ec)) return "is a folder";
    if (::access(file.c_str(), R_OK) != 0) return "cannot be read";
    return std::nullopt;
  }
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) return "is in a folder that does not exist";
  return std::nullopt;
}

}  // namespace zirido
