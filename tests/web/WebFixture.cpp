// web-fixture: the HTTP server with the REST connection class over a scripted router, for the
// browser test of the web page. It prints "LISTENING <port>" once it serves, then "SWITCHED
// <output> <input>" for every switch that reaches the driver. Commands on standard input:
//   route <output> <input>    the router changes its routing by itself
//   connected <0|1>           the router stops or starts answering
//   lock <output> <0|1>       the operator locks or unlocks an output
//   refuse <0|1>              the router refuses every switch (as a Videohub answering NAK):
//                             the driver reports the routing it still has
//   quit                      (or end of input) ends the program
//
// Usage: web-fixture --resources DIR [--inputs N] [--outputs N] [--port P] [--token T] [--settings F]
//   --token T                 switching needs "Authorization: Bearer T"
//   --settings F              presets are kept in the settings file F

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/support/ScriptedRouter.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "app/server/KDXWebServer.hpp"

int main(int argc, char** argv) {
  int inputs = 16, outputs = 16, port = 0;
  std::string resources, token, settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--inputs") inputs = std::atoi(argv[i + 1]);
    else if (option == "--outputs") outputs = std::atoi(argv[i + 1]);
    else if (option == "--port") port = std::atoi(argv[i + 1]);
    else if (option == "--resources") resources = argv[i + 1];
    else if (option == "--token") token = argv[i + 1];
    else if (option == "--settings") settings = argv[i + 1];
  }
  if (resources.empty()) {
    std::fputs("usage: web-fixture --resources DIR [--inputs N] [--outputs N] [--port P]\n", stderr);
    return 2;
  }
  zirido::ConsoleLog::setProgramName("web-fixture");
  zirido::ConsoleLog::setEchoToStderr(false);

  auto router = std::make_shared<zirido::testing::ScriptedRouter>(inputs, outputs, 0);
  if (!settings.empty()) router->keepPresetsIn(settings);
  for (int o = 0; o < outputs; ++o) router->driver()->route(o, o % inputs);
  // Operator text that looks like markup must show as text.
  router->setInputLabel(1, "<img src=x onerror=\"window.__injected=1\">Cam & \"B\"");
  router->setOutputLabel(0, "<script>window.__injected=2</script>Program");
  router->setOutputLabel(1, "Preview <b>bold</b>");

  std::mutex outMutex;
  router->driver()->setOnSwitch([&](int output, int input) {
    std::lock_guard lock(outMutex);
    std::printf("SWITCHED %d %d\n", output, input);
    std::fflush(stdout);
  });

  zirido::KDXWebServer server(port, "_matrixswitcher._tcp.", std::nullopt, "web-fixture", std::nullopt);
  server.setConnectionClass<zirido::KDXTessarayZiridoWebConnection>(
      std::shared_ptr<const zirido::RouterQueries>(router), std::filesystem::path(resources));
  if (!token.empty()) server.setAccessPolicyProvider([token] { return zirido::HttpAccessPolicy{{}, token}; });
  if (!server.start()) {
    std::fprintf(stderr, "web-fixture: cannot listen: %s\n", server.lastError().c_str());
    return 1;
  }
  {
    std::lock_guard lock(outMutex);
    std::printf("LISTENING %u\n", static_cast<unsigned>(server.listeningPort()));
    std::fflush(stdout);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    if (command == "route") {
      int output = -1, input = -1;
      if (words >> output >> input) router->driver()->route(output, input);
    } else if (command == "lock") {
      int output = -1, flag = 1;
      if (words >> output >> flag && output >= 0) router->setLocked(output, flag != 0);
    } else if (command == "refuse") {
      int flag = 1;
      if (words >> flag) router->driver()->setRefuseSwitches(flag != 0);
    } else if (command == "connected") {
      int flag = 1;
      if (words >> flag) router->driver()->setConnectedFlag(flag != 0);
    }
  }
  server.stop();
  return 0;
}
