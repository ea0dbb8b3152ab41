// The headless program as a user runs it: options, banners, signals.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "zirido/Version.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

const std::string kProgram = std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod";

// Each signal gets a fresh process, so SIGINT and SIGTERM must each print the stopped banner and
// exit 0 on their own.
TEST(HeadlessProgram, BannersAtStartAndOnEachStopSignal) {
  test::TempDir dir;
  const std::string started = std::string("********** TESSARAY ZIRIDO STARTED (v. ") + kVersion + ") **********";
  const std::string stopped = std::string("********** TESSARAY ZIRIDO STOPPED (v. ") + kVersion + ") **********";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The settings file itself does not exist yet, only its folder does, and the program still
    // starts.
    ChildProcess run(kProgram, {"--settings", (dir.path() / "settings.json").string()}, dir.path());
    ASSERT_TRUE(run.waitForErr(started));
    run.signal(sig);
    EXPECT_EQ(0, run.wait());
    const std::string err = run.err();
    EXPECT_NE(std::string::npos, err.find(stopped));
    // The started banner must come before the stopped one in stderr.
    EXPECT_LT(err.find(started), err.find(stopped));
  }
}

TEST(HeadlessProgram, BadOptionsAndSettingsPathsExitWithTwo) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  // The cases are an unknown option, --settings with no value, an empty path, a file in a folder
  // that does not exist, and a path that is a folder.
  const std::vector<std::vector<std::string>> cases = {
      {"--frobnicate"},
      {"--settings"},
      {"--settings", ""},
      {"--settings", (dir.path() / "missing-folder" / "settings.json").string()},
      {"--settings", folder.string()},
  };
  for (const auto& args : cases) {
    // Traces the option and, when there is one, its value.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ChildProcess run(kProgram, args, dir.path());
    EXPECT_EQ(2, run.wait());
    EXPECT_NE(std::string::npos, run.err().find("tessaray-ziridod: "));
    // Each of these is rejected before startup, so no STARTED banner is printed.
    EXPECT_EQ(std::string::npos, run.err().find("STARTED"));
  }
}

TEST(HeadlessProgram, VersionAndHelpPrintAndExitZero) {
  test::TempDir dir;
  ChildProcess version(kProgram, {"--version"}, dir.path());
  EXPECT_EQ(0, version.wait());
  // --version writes to stdout, not stderr, and nothing but the name, the version and a newline.
  EXPECT_EQ(std::string("tessaray-ziridod ") + kVersion + "\n", version.out());
  ChildProcess help(kProgram, {"--help"}, dir.path());
  EXPECT_EQ(0, help.wait());
  EXPECT_NE(std::string::npos, help.out().find("--settings FILE"));
}

}  // namespace
}  // namespace zirido
