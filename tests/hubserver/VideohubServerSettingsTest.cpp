// Inside the program as both programs assemble it: the server starts, moves and stops with
// its two settings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "app/Application.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/hubserver/HubTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

// Serves the dump on `port` now.
bool serving(int port) {
  test::HubClient client(static_cast<std::uint16_t>(port));
  return client.connected() && client.take("PROTOCOL PREAMBLE:\n").has_value();
}

TEST(VideohubServerSettings, TheServerFollowsItsPortAndAddress) {
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture console;
  test::TempDir dir;
  // The program's log folder goes to the test's folder.
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const std::string savedState = oldState ? oldState : "";
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);

  const int first = test::freeLoopbackPort();
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file) << R"({"HTTPPortNumber": )" << test::freeLoopbackPort() << R"(, "Videohub Server Port": )" << first
                      << "}";
  test::LoopThread loop;
  ConsoleMainWindowView view;
  ConsoleAlertPresenter alerts;
  auto app = std::make_unique<Application>(loop.loop(), file, view, alerts, ScriptingBus::none);
  ASSERT_TRUE(test::eventually([&] { return serving(first); }));

  const int second = test::freeLoopbackPort();
  loop.call([&] { app->core().settings().set(keys::kVideohubServerPort, second); });
  ASSERT_TRUE(test::eventually([&] { return serving(second); }));
  EXPECT_FALSE(test::HubClient(static_cast<std::uint16_t>(first)).connected()) << "the old port is let go";

  // An address the server cannot listen on: one console line, nothing served.
  loop.call([&] { app->core().settings().set(keys::kVideohubServerAddress, "no such address"); });
  ASSERT_TRUE(test::eventually([&] {
    return console.contains("Videohub server: \"no such address\" is not an address to listen on");
  }));
  EXPECT_FALSE(test::HubClient(static_cast<std::uint16_t>(second)).connected());

  loop.call([&] { app->core().settings().set(keys::kVideohubServerAddress, "127.0.0.1"); });
  ASSERT_TRUE(test::eventually([&] { return serving(second); }));
  loop.call([&] { app->core().settings().set(keys::kVideohubServerPort, 0); });
  ASSERT_TRUE(test::eventually([&] { return !test::HubClient(static_cast<std::uint16_t>(second)).connected(); }));

  app.reset();
  if (oldState) {
    ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace zirido
