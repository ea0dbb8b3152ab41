// tessaray-zirido: the desktop program. Qt runs the windows on the main thread; the router
// core runs on its own main loop thread.

#include <asio/signal_set.hpp>

#include <QApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/Application.hpp"
#include "app/gui/DesktopApplication.hpp"
#include "app/gui/Images.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/SettingsStore.hpp"
#include "zirido/Version.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tessaray-zirido [--settings FILE] [--version] [--help]\n"
    "\n"
    "Controls one broadcast video router from a window.\n"
    "\n"
    "  --settings FILE  read and write the settings in FILE instead of\n"
    "                   $XDG_CONFIG_HOME/Tessaray Zirido/settings.json\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n"
    "\n"
    "Qt's own options (-platform, -style, ...) are accepted as well.\n";

struct Options {
  std::filesystem::path settings = zirido::SettingsStore::defaultPath();
};

// Qt's options that take a value: they pass through to QApplication.
bool isQtOptionWithValue(std::string_view arg) {
  for (const char* option : {"-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qmljsdebugger",
                             "-style", "-stylesheet", "-display", "-geometry", "-title", "-qwindowgeometry",
                             "-qwindowtitle", "-qwindowicon", "-name"}) {
    if (arg == option || (arg.size() > 1 && arg.substr(1) == option)) return true;
  }
  return false;
}

bool isQtFlag(std::string_view arg) {
  for (const char* option : {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"}) {
    if (arg == option) return true;
  }
  return false;
}

// Returns an exit code when the program should end at once.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tessaray-zirido %s\n", zirido::kVersion);
      return 0;
    }
    if (arg == "--settings" || arg.starts_with("--settings=")) {
      std::string value;
      if (arg == "--settings") {
        if (i + 1 >= argc) {
          std::fputs("tessaray-zirido: --settings needs a file name\n", stderr);
          return 2;
        }
        value = argv[++i];
      } else {
        value = std::string(arg.substr(std::string_view("--settings=").size()));
      }
      if (value.empty()) {
        std::fputs("tessaray-zirido: --settings needs a file name\n", stderr);
        return 2;
      }
      options.settings = value;
      continue;
    }
    if (isQtOptionWithValue(arg)) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tessaray-zirido: %s needs a value\n", argv[i]);
        return 2;
      }
      ++i;
      continue;
    }
    if (isQtFlag(arg)) continue;
    std::fprintf(stderr, "tessaray-zirido: unknown option '%s'\n%s", argv[i], kUsage);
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

// Qt ends the process with exit() when the display goes away. The core's threads are still
// running then, and the process-wide thread pool would wait for them for ever in its static
// destructor: leave at once instead. A normal Quit returns from main after shutdown() and
// runs the destructors as usual.
std::atomic<bool> shutDownCleanly{false};
void leaveAtOnceUnlessShutDown() {
  if (!shutDownCleanly) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options are checked before Qt starts, so --help and mistakes need no display.
  if (auto exitCode = parseOptions(argc, argv, options)) return *exitCode;
  if (auto problem = settingsPathProblem(options.settings)) {
    std::fprintf(stderr, "tessaray-zirido: settings file '%s' %s\n", options.settings.c_str(), problem->c_str());
    return 2;
  }

  zirido::ConsoleLog::setProgramName("tessaray-zirido");
  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaray Zirido"));
  QApplication::setApplicationVersion(QString::fromLatin1(zirido::kVersion));
  QApplication::setDesktopFileName(QStringLiteral("tessaray-zirido"));
  QApplication::setWindowIcon(zirido::gui::applicationIcon());

  zirido::gui::DesktopApplication desktop(
      [&](zirido::RunLoop& loop, zirido::MainWindowView& view, zirido::AlertPresenter& alerts) {
        auto app = std::make_shared<zirido::Application>(loop, options.settings, view, alerts);
        return zirido::gui::CoreHandle{app, &app->core()};
      });

  // Ctrl-C or a TERM ends the program as the Quit command does: router closed, stop banner.
  asio::signal_set stopSignals(desktop.loop().context(), SIGINT, SIGTERM);
  stopSignals.async_wait([](const asio::error_code& error, int) {
    if (!error) QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  });

  // Registered after the thread pool exists, so it runs before the pool's destructor.
  zirido::ThreadPool::shared();
  std::atexit(leaveAtOnceUnlessShutDown);
  desktop.start();
  const int status = QApplication::exec();
  desktop.shutdown();
  shutDownCleanly = true;
  return status;
}
