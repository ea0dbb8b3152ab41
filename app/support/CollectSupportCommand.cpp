#include "app/support/CollectSupportCommand.hpp"

#include <cstdio>
#include <ctime>

#include "app/core/CoreApplication.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/services/QuorvelApplication.hpp"
#include "app/support/SupportFolder.hpp"

namespace zirido {

std::optional<WallClock::time_point> parseProblemDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm day{};
  day.tm_year = number(0, 4) - 1900;
  day.tm_mon = number(5, 2) - 1;
  day.tm_mday = number(8, 2);
  day.tm_hour = 12;
  day.tm_isdst = -1;
  std::tm check = day;
  const std::time_t t = std::mktime(&check);
  // mktime moves 2026-02-30 to March: such a day does not exist.
  if (t == -1 || check.tm_mday != day.tm_mday || check.tm_mon != day.tm_mon || check.tm_year != day.tm_year)
    return std::nullopt;
  return WallClock::from_time_t(t);
}

int collectSupportOptionArity(std::string_view argument) {
  if (argument == "--collect-support" || argument == "--date") return 2;
  if (argument == "--include-protected-logs") return 1;
  return 0;
}

std::optional<int> parseCollectSupportOptions(int argc, char** argv, std::optional<CollectSupportOptions>& options) {
  CollectSupportOptions parsed;
  bool wanted = false;
  std::optional<std::string_view> day;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--collect-support" || arg == "--date") {
      if (i + 1 >= argc || *argv[i + 1] == '\0') {
        std::fprintf(stderr, "tessaray-ziridod: %s needs a value\n", argv[i]);
        return 2;
      }
      if (arg == "--date") {
        day = argv[++i];
      } else {
        parsed.folder = argv[++i];
        wanted = true;
      }
    } else if (arg == "--include-protected-logs") {
      parsed.includeProtectedLogs = true;
    } else if (arg == "--settings" || arg == "--dbus") {
      ++i;  // their values are the shared parser's
    }
  }
  if (day) {
    parsed.date = parseProblemDay(*day);
    if (!parsed.date) {
      std::fprintf(stderr, "tessaray-ziridod: --date takes a day as YYYY-MM-DD\n");
      return 2;
    }
  }
  if ((day || parsed.includeProtectedLogs) && !wanted) {
    std::fprintf(stderr, "tessaray-ziridod: --date and --include-protected-logs go with --collect-support\n");
    return 2;
  }
  if (wanted) options = parsed;
  return std::nullopt;
}

int collectSupport(const CollectSupportOptions& options, const std::filesystem::path& settingsFile) {
  SettingsStore settings(settingsFile);
  ConsoleAlertPresenter alerts;
  QuorvelApplication::Options serviceOptions;
  serviceOptions.information = ApplicationInformation::load();
  serviceOptions.clock = logClockFromEnvironment();
  TessarayZiridoServices services(settings, alerts, std::move(serviceOptions));

  ProfilerSources sources = ProfilerSources::forSystem(settingsFile);
  sources.includeProtectedLogs = options.includeProtectedLogs;
  Profiler profiler(nullptr, sources);
  const auto date = options.date.value_or(WallClock::now());
  profiler.setOccuredDate(date);
  profiler.setSupportFilesPath(services.supportFilePathsWithDate(date));
  const auto result = createSupportFolderAtPath(profiler, services.applicationInformationForSupport(), options.folder);
  if (!result.ok()) {
    std::fprintf(stderr, "tessaray-ziridod: no support zip: %s\n", result.error.c_str());
    return 1;
  }
  std::printf("%s\n", result.zip.c_str());
  return 0;
}

}  // namespace zirido
