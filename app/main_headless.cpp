// tessaray-ziridod: the router core without a display, for a rack or a server.

#include <asio/signal_set.hpp>

#include "app/Application.hpp"
#include "app/ProgramOptions.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tessaray-ziridod [--settings FILE] [--dbus BUS] [--version] [--help]\n"
    "\n"
    "Controls one broadcast video router without a display.\n"
    "\n"
    "  --settings FILE  read and write the settings in FILE instead of\n"
    "                   $XDG_CONFIG_HOME/Tessaray Zirido/settings.json\n"
    "  --dbus BUS       offer the outputs to scripts on the session bus (default),\n"
    "                   the system bus, or none\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  zirido::ProgramOptions options;
  if (auto exitCode = zirido::parseProgramOptions(argc, argv, "tessaray-ziridod", kUsage, options)) return *exitCode;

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
