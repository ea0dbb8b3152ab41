// tessaray-ziridod: the router core without a display, for a rack or a server.

#include <asio/signal_set.hpp>

#include "app/Application.hpp"
#include "app/ProgramOptions.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/support/CollectSupportCommand.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tessaray-ziridod [--settings FILE] [--dbus BUS] [--version] [--help]\n"
    "       tessaray-ziridod --collect-support DIR [--date YYYY-MM-DD] [--include-protected-logs]\n"
    "\n"
    "Controls one broadcast video router without a display.\n"
    "\n"
    "  --settings FILE  read and write the settings in FILE instead of\n"
    "                   $XDG_CONFIG_HOME/Tessaray Zirido/settings.json\n"
    "  --dbus BUS       offer the outputs to scripts on the session bus (default),\n"
    "                   the system bus, or none\n"
    "  --collect-support DIR\n"
    "                   build and zip a support folder in DIR, print the zip's path\n"
    "                   and exit; --date names the day of the problem (default today),\n"
    "                   --include-protected-logs asks through pkexec for the system's\n"
    "                   protected logs\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  zirido::ProgramOptions options;
  if (auto exitCode = zirido::parseProgramOptions(argc, argv, "tessaray-ziridod", kUsage, options,
                                                  zirido::collectSupportOptionArity))
    return *exitCode;
  std::optional<zirido::CollectSupportOptions> support;
  if (auto exitCode = zirido::parseCollectSupportOptions(argc, argv, support)) return *exitCode;
  if (support) {
    zirido::ConsoleLog::setProgramName("tessaray-ziridod");
    return zirido::collectSupport(*support, options.settings);
  }

  zirido::ConsoleLog::setProgramName("tessaray-ziridod");
  zirido::RunLoop loop;
  zirido::ConsoleMainWindowView view;
  zirido::ConsoleAlertPresenter alerts;
  zirido::Application app(loop, options.settings, view, alerts, options.dbus);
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
