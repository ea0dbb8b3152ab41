#pragma once
// tessaray-ziridod run by a test, usually beside a simulated router: on a settings file of the
// test's own, its output in a folder of the test's, spoken to through its REST API on loopback.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido::test {

// One REST exchange with the program on 127.0.0.1:`port`: the answer's JSON body; null when
// nothing came back, a discarded value when the body is not JSON.
nlohmann::json rest(int port, const std::string& method, const std::string& path, const std::string& body = "");
// PUT /outputs/`output` {"input": `input`} (0-based both): the answer's body.
nlohmann::json switchOutput(int port, int output, int input);
// The 1-based inputs that GET /outputs reports, one per output; none without an answer.
std::vector<int> routingOf(int port);
// Whether GET /info says the router is connected.
bool connectedOf(int port);

// The environment that names the pseudo-terminal at `link` to the program as a serial port (by
// its file name) and shows it none of the machine's own: `emptySysfs` is an empty folder.
std::vector<std::string> serialPortEnvironment(const std::filesystem::path& link,
                                               const std::filesystem::path& emptySysfs);

class HeadlessDaemon : public ChildProcess {
 public:
  // Writes `settings` to `settingsFile` and starts the program on it (its HTTP server on the
  // port they name, if any), its output in `outputDir`; `env` and `args` come on top of the
  // test's environment and of "--settings FILE".
  HeadlessDaemon(const std::filesystem::path& settingsFile, const nlohmann::json& settings,
                 const std::filesystem::path& outputDir, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& args = {});
  // SIGTERM, then the exit code as wait() gives it: 0 when it ended cleanly.
  int stop();
};

}  // namespace zirido::test
