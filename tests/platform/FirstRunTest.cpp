// Both programs as a new user starts them: no settings folder yet, no --settings, nothing
// configured.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// A new user's programs take the default web server port, which anything else on this machine
// may hold (another test, a demo): each runs in a network namespace of its own when the
// machine lets us make one (as root, or through a user namespace), so the port is its own.
std::vector<std::string> ownNetworkPrefix() {
  const std::vector<std::vector<std::string>> ways = {{"--net"}, {"--user", "--map-root-user", "--net"}};
  for (const auto& way : ways) {
    std::string check = "unshare";
    for (const auto& option : way) check += " " + option;
    if (std::system((check + " true >/dev/null 2>&1").c_str()) == 0) return way;
  }
  return {};
}

TEST(FirstRun, EachProgramMakesItsSettingsFolderAndSaysHowToConfigureARouter) {
  std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"tessaray-ziridod", {}},
  };
  // Only where the desktop program is part of the build.
  if (fs::exists(fs::path(ZIRIDO_BIN_DIR) / "tessaray-zirido"))
    programs.push_back({"tessaray-zirido", {"-platform", "offscreen"}});
  // One after the other: both take the default web server port.
  const auto isolation = ownNetworkPrefix();
  for (const auto& [name, args] : programs) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const std::string program = std::string(ZIRIDO_BIN_DIR) + "/" + name;
    std::vector<std::string> argv = args;
    if (!isolation.empty()) {
      argv = isolation;
      argv.push_back(program);
      argv.insert(argv.end(), args.begin(), args.end());
    }
    ChildProcess run(isolation.empty() ? program : "/usr/bin/unshare", argv, dir.path(),
                     {"HOME=" + home.string(), "XDG_CONFIG_HOME=", "XDG_STATE_HOME=" + (dir.path() / "state").string()});
    ASSERT_TRUE(run.waitForErr("No router is configured yet.")) << run.err();
    const fs::path settings = home / ".config" / "Tessaray Zirido" / "settings.json";
    EXPECT_TRUE(fs::is_directory(settings.parent_path()));
    EXPECT_NE(std::string::npos, run.err().find(settings.string())) << run.err();
    EXPECT_NE(std::string::npos, run.err().find("File > Preferences")) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(0, run.wait());
    EXPECT_EQ(1u, [&] {
      std::size_t n = 0;
      for (auto at = run.err().find("No router is configured yet."); at != std::string::npos;
           at = run.err().find("No router is configured yet.", at + 1))
        ++n;
      return n;
    }());
  }
}

// An alert nobody answers (here: the web server's port is taken) must not keep the desktop
// program from stopping on TERM.
TEST(DesktopProgram, StopsOnTermWhileAnAlertIsOpen) {
  if (!fs::exists(fs::path(ZIRIDO_BIN_DIR) / "tessaray-zirido")) GTEST_SKIP() << "no desktop program in this build";
  test::TempDir dir;
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, ::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(taker, 1));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(taker, reinterpret_cast<sockaddr*>(&address), &length));
  const int port = ntohs(address.sin_port);
  std::ofstream(dir.path() / "settings.json") << "{\"HTTPPortNumber\": " << port << "}";
  ChildProcess run(std::string(ZIRIDO_BIN_DIR) + "/tessaray-zirido",
                   {"-platform", "offscreen", "--dbus", "none", "--settings", (dir.path() / "settings.json").string()},
                   dir.path(), {"XDG_STATE_HOME=" + (dir.path() / "state").string()});
  ASSERT_TRUE(run.waitForErr("Failed to start HTTP Server on port:" + std::to_string(port))) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(0, run.wait(std::chrono::seconds(10)));
  EXPECT_NE(std::string::npos, run.err().find("TESSARAY ZIRIDO STOPPED")) << run.err();
  ::close(taker);
}

}  // namespace
}  // namespace zirido
