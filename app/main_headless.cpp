// tessaray-ziridod: the router core without a display, for a rack or a server.

#include <asio/signal_set.hpp>

#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/Application.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SettingsStore.hpp"
#include "zirido/Version.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tessaray-ziridod [--settings FILE] [--version] [--help]\n"
    "\n"
    "Controls one broadcast video router without a display.\n"
    "\n"
    "  --settings FILE  read and write the settings in FILE instead of\n"
    "                   $XDG_CONFIG_HOME/Tessaray Zirido/settings.json\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n";

struct Options {
  std::filesystem::path settings = zirido::SettingsStore::defaultPath();
};

// Returns an exit code when the program should end at once.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tessaray-ziridod %s\n", zirido::kVersion);
      return 0;
    }
    if (arg == "--settings" || arg.starts_with("--settings=")) {
      std::string value;
      if (arg == "--settings") {
        if (i + 1 >= argc) {
          std::fputs("tessaray-ziridod: --settings needs a file name\n", stderr);
          return 2;
        }
        value = argv[++i];
      } else {
        value = std::string(arg.substr(std::string_view("--settings=").size()));
      }
      if (value.empty()) {
        std::fputs("tessaray-ziridod: --settings needs a file name\n", stderr);
        return 2;
      }
      options.settings = value;
      continue;
    }
    std::fprintf(stderr, "tessaray-ziridod: unknown option '%s'\n%s", argv[i], kUsage);
    return 2;
  }
  return std::nullopt;
}

// A settings path we cannot read or whose folder does not exist is the user's mistake: say
// so rather than silently running on defaults that would never be saved.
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto exitCode = parseOptions(argc, argv, options)) return *exitCode;
  if (auto problem = settingsPathProblem(options.settings)) {
    std::fprintf(stderr, "tessaray-ziridod: settings file '%s' %s\n", options.settings.c_str(), problem->c_str());
    return 2;
  }

  zirido::ConsoleLog::setProgramName("tessaray-ziridod");
  zirido::RunLoop loop;
  zirido::ConsoleMainWindowView view;
  zirido::ConsoleAlertPresenter alerts;
  zirido::Application app(loop, options.settings, view, alerts);
  app.start();

  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& error, int) {
    if (error) return;
    app.terminate();
    loop.stop();
  });
  loop.run();
  return 0;
}
