// Both programs as a new user starts them: no settings folder yet, no --settings, nothing
// configured.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

TEST(FirstRun, EachProgramMakesItsSettingsFolderAndSaysHowToConfigureARouter) {
  std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"tessaray-ziridod", {}},
  };
  // Only where the desktop program is part of the build.
  if (fs::exists(fs::path(ZIRIDO_BIN_DIR) / "tessaray-zirido"))
    programs.push_back({"tessaray-zirido", {"-platform", "offscreen"}});
  // One after the other: both take the default web server port.
  for (const auto& [name, args] : programs) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    ChildProcess run(std::string(ZIRIDO_BIN_DIR) + "/" + name, args, dir.path(),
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

}  // namespace
}  // namespace zirido
