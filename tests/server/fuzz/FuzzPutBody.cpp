// libFuzzer target: the body of a switch request through the REST API over a scripted router.
// Whatever the body, the answer is one of the documented ones and a switch, if any, stays
// within the router.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tests/support/ScriptedRouter.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/RestApi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zirido::ConsoleLog::setEchoToStderr(false);
    return true;
  }();
  (void)quiet;
  auto router = std::make_shared<zirido::testing::ScriptedRouter>(16, 8);
  const zirido::RestApi api(router, "/nonexistent");
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto answer = api.respond("PUT", "outputs/3", body);
  const auto switches = router->driver()->switches();
  if (switches.size() > 1) std::abort();
  for (const auto& [output, input] : switches)
    if (output != 3 || input < 0 || input >= 16) std::abort();
  if (answer) {
    const bool ok = answer->body.find("\"success\": true") != std::string::npos;
    const bool refused = answer->body.find("Input index out of bounds") != std::string::npos;
    if (ok == refused || ok != (switches.size() == 1)) std::abort();
  } else if (!switches.empty()) {
    std::abort();
  }
  (void)zirido::parseSwitchBody(body);
  return 0;
}
