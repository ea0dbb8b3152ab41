// tessaray-zirido: the desktop program. Qt runs the windows on the main thread; the router
// core runs on its own main loop thread.

#include <fcntl.h>
#include <signal.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/Application.hpp"
#include "app/ProgramOptions.hpp"
#include "app/core/ApplicationDelegate.hpp"
#include "app/gui/DesktopApplication.hpp"
#include "app/gui/DesktopNotifier.hpp"
#include "app/gui/Images.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/support/StorageConfiguration.hpp"
#include "zirido/Version.hpp"

namespace {

// Ctrl-C and TERM reach Qt's thread through a pipe, not through the core's loop: the core's
// loop waits while an alert is open, and the program must still stop then.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  const int savedErrno = errno;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = savedErrno;
}

constexpr const char* kUsage =
    "Usage: tessaray-zirido [--settings FILE] [--dbus BUS] [--version] [--help]\n"
    "\n"
    "Controls one broadcast video router from a window.\n"
    "\n"
    "  --settings FILE  read and write the settings in FILE instead of\n"
    "                   $XDG_CONFIG_HOME/Tessaray Zirido/settings.json\n"
    "  --dbus BUS       offer the outputs to scripts on the session bus (default),\n"
    "                   the system bus, or none\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n"
    "\n"
    "Qt's own options (-platform, -style, ...) are accepted as well.\n";

// Qt's own options: how many arguments each takes, so that they pass through to QApplication.
int qtOptionArguments(std::string_view arg) {
  for (const char* option : {"-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qmljsdebugger",
                             "-style", "-stylesheet", "-display", "-geometry", "-title", "-qwindowgeometry",
                             "-qwindowtitle", "-qwindowicon", "-name"}) {
    if (arg == option || (arg.size() > 1 && arg.substr(1) == option)) return 2;
  }
  for (const char* option : {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"}) {
    if (arg == option) return 1;
  }
  return 0;
}

// Qt ends the process with exit() when the display goes away. The core's threads are still
// running then, and the process-wide thread pool would wait for them for ever in its static
// destructor: leave at once instead. A normal Quit returns from main after shutdown() and
// runs the destructors as usual.
std::atomic<bool> shutDownCleanly{false};
void leaveAtOnceUnlessShutDown() {
  if (!shutDownCleanly) std::_Exit(1);
}

// The support window's answers come from the base services; the desk and the storage from
// the support configuration file, when one is named and complete.
zirido::gui::ContactSupportSetup supportSetup(zirido::QuorvelApplication& services,
                                              const std::filesystem::path& settingsFile) {
  zirido::gui::ContactSupportSetup setup;
  const auto configuration = zirido::StorageConfiguration::configurationPath(
      services.information(), zirido::ApplicationInformation::defaultPath());
  std::string why;
  setup.desk = zirido::SupportDeskConfiguration::load(configuration, &why);
  if (!setup.desk) zirido::ConsoleLog::log("Contact support without a support desk: %@", why);
  setup.storage = zirido::StorageConfiguration::load(configuration);
  setup.sources = zirido::ProfilerSources::forSystem(settingsFile);
  setup.application.applicationInformationForSupport = [&services] {
    return services.applicationInformationForSupport();
  };
  setup.application.supportFilePathsWithDate = [&services](zirido::WallClock::time_point date) {
    return services.supportFilePathsWithDate(date);
  };
  setup.application.technicalLog = [&services](const std::string& line) {
    services.logController().writeStringToTechnicalLog(line, false, 2, false);
  };
  setup.application.fallbackSupportAddress = services.information().websiteURL();
  setup.application.showInvolvedDocumentsView = zirido::TessarayZiridoApplication::showInvolvedDocumentsView();
  return setup;
}

}  // namespace

int main(int argc, char** argv) {
  zirido::ProgramOptions options;
  // Options are checked before Qt starts, so --help and mistakes need no display.
  if (auto exitCode = zirido::parseProgramOptions(argc, argv, "tessaray-zirido", kUsage, options, qtOptionArguments)) {
    return *exitCode;
  }

  zirido::ConsoleLog::setProgramName("tessaray-zirido");
  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaray Zirido"));
  QApplication::setApplicationVersion(QString::fromLatin1(zirido::kVersion));
  QApplication::setDesktopFileName(QStringLiteral("tessaray-zirido"));
  QApplication::setWindowIcon(zirido::gui::applicationIcon());

  // Outlives the application: a click on a notification may come at any time.
  zirido::gui::DesktopNotifier notifier;
  zirido::Application* application = nullptr;  // owned by the desktop's core handle
  zirido::gui::DesktopApplication desktop(
      [&](zirido::RunLoop& loop, zirido::MainWindowView& view, zirido::AlertPresenter& alerts) {
        auto app = std::make_shared<zirido::Application>(loop, options.settings, view, alerts, options.dbus,
                                                         &notifier);
        application = app.get();
        return zirido::gui::CoreHandle{app, &app->core()};
      });
  zirido::QuorvelApplication& services = application->services();
  desktop.enableContactSupport(supportSetup(services, options.settings));
  services.setContactSupportHandler([&desktop] { desktop.showContactSupport(); });
  desktop.mainWindow().setHelpHandlers([&services] { services.searchKnowledgeBase(); },
                                       [&services] { services.contactSupport(); });

  // Ctrl-C or a TERM ends the program as the Quit command does: router closed, stop banner.
  // Quitting also ends an open alert's own event loop.
  std::optional<QSocketNotifier> stopNotifier;
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    stopNotifier.emplace(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&*stopNotifier, &QSocketNotifier::activated, [] {
      char bytes[16];
      while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
      }
      QCoreApplication::exit(0);
    });
  } else {
    std::perror("tessaray-zirido: cannot watch for stop signals");
  }

  // Registered after the thread pool exists, so it runs before the pool's destructor.
  zirido::ThreadPool::shared();
  std::atexit(leaveAtOnceUnlessShutDown);
  desktop.start();
  services.finishLaunching();
  const int status = QApplication::exec();
  desktop.shutdown();
  shutDownCleanly = true;
  return status;
}
