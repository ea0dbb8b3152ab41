#pragma once
// What the serial plug-ins' tests against `router-sim` share beyond PluginTestSupport: a runner
// for a table of cases, each one driver call against a fresh simulator with the bytes the
// router received, the routing, the connection state and the console lines it must leave.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/plugins/PluginTestSupport.hpp"

namespace zirido::plugintest {

struct PluginCase {
  const char* name = "";
  std::vector<std::string> simOptions{};  // after "--link PATH"
  std::int32_t address = 0;               // handed over before opening
  std::vector<std::string> controls{};    // router-sim control lines after opening, before the call
  std::string call{};                     // "switch OUTPUT INPUT" or "refresh"
  bool result = true;                     // what a switch answers
  std::vector<std::string> frames{};      // the "rx ..." lines the router printed during the call
  std::vector<std::int32_t> states{};     // outputState of every output afterwards
  bool connected = true;
  std::vector<std::string> log{};  // the console lines of the call, in order
  int posts = 1;                   // "Matrix Changed" posts during the call
  bool stillOpen = true;
  bool hangsUp = false;  // the simulator hangs up during the call
};

// gtest names a failing case by its name.
inline void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

// The table, then each case again against a simulator that sends its answers byte by byte at
// the line rate ("--pace"), named "<case>_paced": a driver that reads an answer before all of
// it has arrived fails there. A case whose router stays silent or cuts its replies short
// runs once: the driver waits those out either way.
std::vector<PluginCase> withPacedPass(std::vector<PluginCase> cases);

// Runs one case: `router-sim serial <simulator> --link L <options>`, a new driver of the plug-in
// opened on L (opening must succeed), the controls, the call, then the checks (gtest failures).
void runPluginCase(const std::string& matrixTypeName, const std::string& simulator, const PluginCase& testCase);

// The recorded session transcripts/<file> still describes `router-sim <simulator>` and the
// driver (drivertest::checkRecordedSession), on a port of a temporary folder.
void checkRecordedSession(const std::string& file, const std::vector<std::string>& simulator,
                          const std::function<std::unique_ptr<CMatrixZiridoer>()>& makeDriver);

}  // namespace zirido::plugintest
