// libFuzzer target: the body of a preset save through the REST API over a scripted router of
// 16 inputs and 8 outputs. Whatever the body, the answer is a save, a refusal with its status,
// or not this route's request; a saved preset names only outputs the router has, each once.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/ScriptedRouter.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/RestApi.hpp"

namespace {

constexpr int kOutputs = 8;

std::shared_ptr<zirido::testing::ScriptedRouter> makeRouter() {
  zirido::ConsoleLog::setEchoToStderr(false);
  // Saves sync the settings file: in memory where the system has a folder for it, so that
  // the run measures the parser rather than the disk.
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  const auto folder = base / ("zirido-fuzz-presets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::atexit([] {
    std::error_code ignored;
    const std::filesystem::path shmFolder = "/dev/shm";
    for (const auto& root : {shmFolder, std::filesystem::temp_directory_path()})
      std::filesystem::remove_all(root / ("zirido-fuzz-presets-" + std::to_string(::getpid())), ignored);
  });
  auto router = std::make_shared<zirido::testing::ScriptedRouter>(16, kOutputs);
  router->keepPresetsIn(folder / "settings.json");
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = makeRouter();
  const zirido::RestApi api(router, "/nonexistent");
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  router->presets()->remove("fuzz");
  const auto answer = api.respond("PUT", "presets/fuzz", body);
  const auto saved = router->presets()->preset("fuzz");
  if (!answer) {
    if (saved) std::abort();
    return 0;
  }
  if (answer->status != 200 && answer->status != 400 && answer->status != 413) std::abort();
  const bool success = answer->body.find("\"success\": true") != std::string::npos;
  if (success != saved.has_value() || (success && answer->status != 200)) std::abort();
  if (saved) {
    if (saved->empty() || saved->size() > static_cast<std::size_t>(kOutputs)) std::abort();
    std::set<std::int32_t> outputs;
    for (const auto& route : *saved)
      if (route.output < 0 || route.output >= kOutputs || !outputs.insert(route.output).second) std::abort();
  }
  return 0;
}
