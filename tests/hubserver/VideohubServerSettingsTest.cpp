// Inside the program as both programs assemble it: each server for control clients (Videohub,
// SW-P-08) starts, moves and stops with its two settings, and a port that is not one turns it off.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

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

// One of the servers for control clients, by its settings.
struct ServerCase {
  const char* name;  // as its console lines start
  const char* portKey;
  const char* addressKey;
  bool greets;  // a Videohub server sends its dump to a client at once
};

// Serves on `port` now: takes a client (and greets it, for a server that does).
bool serving(const ServerCase& server, int port) {
  test::HubClient client(static_cast<std::uint16_t>(port));
  return client.connected() && (!server.greets || client.take("PROTOCOL PREAMBLE:\n").has_value());
}

TEST(VideohubServerSettings, EachServerFollowsItsPortAndAddress) {
  const ServerCase servers[] = {
      {"Videohub server", keys::kVideohubServerPort, keys::kVideohubServerAddress, true},
      {"SW-P-08 server", keys::kSwp08ServerPort, keys::kSwp08ServerAddress, false},
  };
  ConsoleLog::setEchoToStderr(false);
  for (const ServerCase& server : servers) {
    SCOPED_TRACE(server.name);
    const std::string name = server.name;
    ConsoleLog::Capture console;
    test::TempDir dir;
    // The program's log folder goes to the test's folder.
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string savedState = oldState ? oldState : "";
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);

    const int first = test::freeLoopbackPort();
    const fs::path file = dir.path() / "settings.json";
    std::ofstream(file) << nlohmann::json{{"HTTPPortNumber", test::freeLoopbackPort()}, {server.portKey, first}}.dump();
    test::LoopThread loop;
    ConsoleMainWindowView view;
    ConsoleAlertPresenter alerts;
    auto app = std::make_unique<Application>(loop.loop(), file, view, alerts, ScriptingBus::none);
    ASSERT_TRUE(test::eventually([&] { return serving(server, first); }));

    const int second = test::freeLoopbackPort();
    loop.call([&] { app->core().settings().set(server.portKey, second); });
    ASSERT_TRUE(test::eventually([&] { return serving(server, second); }));
    EXPECT_FALSE(test::HubClient(static_cast<std::uint16_t>(first)).connected()) << "the old port is let go";

    // An address the server cannot listen on: one console line, nothing served.
    loop.call([&] { app->core().settings().set(server.addressKey, "no such address"); });
    ASSERT_TRUE(test::eventually(
        [&] { return console.contains(name + ": \"no such address\" is not an address to listen on"); }));
    EXPECT_FALSE(test::HubClient(static_cast<std::uint16_t>(second)).connected());

    loop.call([&] { app->core().settings().set(server.addressKey, "127.0.0.1"); });
    ASSERT_TRUE(test::eventually([&] { return serving(server, second); }));
    // A number that is not a port: one console line, and the server is off.
    loop.call([&] { app->core().settings().set(server.portKey, 70000); });
    ASSERT_TRUE(test::eventually([&] { return console.contains(name + " off: 70000 is not a port"); }));
    EXPECT_FALSE(test::HubClient(static_cast<std::uint16_t>(second)).connected());
    loop.call([&] { app->core().settings().set(server.portKey, second); });
    ASSERT_TRUE(test::eventually([&] { return serving(server, second); }));
    loop.call([&] { app->core().settings().set(server.portKey, 0); });
    ASSERT_TRUE(test::eventually([&] { return !test::HubClient(static_cast<std::uint16_t>(second)).connected(); }));

    app.reset();
    if (oldState) {
      ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
}

}  // namespace
}  // namespace zirido
