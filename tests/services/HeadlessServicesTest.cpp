// The headless program's services as a user runs it: console lines in day files across
// midnight (on a clock the test moves), and the update check's console line.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/services/FeedServer.hpp"
#include <nlohmann/json.hpp>

#include "tests/services/ServicesTestSupport.hpp"
#include "tests/support/Loopback.hpp"
#include "zirido/Version.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// The headless binary is run as a child process; ZIRIDO_BIN_DIR is a compile-time macro naming the
// folder it is in.
const std::string kProgram = std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod";

class HeadlessServices : public ::testing::Test {
 protected:
  // Each test gets its own settings file with a loopback HTTP port that is free at that moment.
  // The log clock starts ten seconds before the midnight between 2026-02-28 and 2026-03-01 (2026
  // is not a leap year).
  HeadlessServices() {
    test::writeTextFile(dir_.path() / "settings.json",
                        "{\"HTTPPortNumber\": " + std::to_string(test::freeLoopbackPort()) + "}\n");
    setClock(test::utc(2026, 2, 28, 23, 59, 50));
  }
  // The seconds since the epoch go to clock.tmp first and are then renamed over clock. Rename
  // replaces the file in one step, so a process reading clock never sees a half-written number.
  void setClock(WallClock::time_point t) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    test::writeTextFile(dir_.path() / "clock.tmp", std::to_string(seconds) + "\n");
    fs::rename(dir_.path() / "clock.tmp", dir_.path() / "clock");
  }
  // TZ=UTC makes the child's day files follow the same UTC days as test::utc. The information
  // variable is added only when a path is given, so the default launch runs without it.
  std::vector<std::string> environment(const std::string& information = "") const {
    std::vector<std::string> env = {"XDG_STATE_HOME=" + (dir_.path() / "state").string(), "TZ=UTC",
                                    "ZIRIDO_LOG_CLOCK_FILE=" + (dir_.path() / "clock").string()};
    if (!information.empty()) env.push_back("ZIRIDO_APPLICATION_INFORMATION=" + information);
    return env;
  }
  // The folder under XDG_STATE_HOME where these tests expect the day files.
  fs::path logFolder() const { return dir_.path() / "state" / "Quorvel" / "Tessaray Zirido"; }

  test::TempDir dir_;
};

// The started line is stamped at 23:59:50 on 2026-02-28. The clock then moves to 00:00:05 on
// 2026-03-01, so the stopped line must land only in the second day file.
TEST_F(HeadlessServices, ConsoleLinesOfARunOverMidnightLandInTwoDayFiles) {
  const std::string started = std::string("********** TESSARAY ZIRIDO STARTED (v. ") + kVersion + ") **********";
  const std::string stopped = std::string("********** TESSARAY ZIRIDO STOPPED (v. ") + kVersion + ") **********";
  ChildProcess run(kProgram, {"--settings", (dir_.path() / "settings.json").string()}, dir_.path(), environment());
  ASSERT_TRUE(run.waitForErr(started));
  // Moving the clock only after the started line has been seen keeps that line on the first day.
  setClock(test::utc(2026, 3, 1, 0, 0, 5));
  run.signal(SIGTERM);
  ASSERT_EQ(0, run.wait());
  const std::string before = test::readFile(logFolder() / "Tessaray Zirido Log 2026-02-28.log");
  const std::string after = test::readFile(logFolder() / "Tessaray Zirido Log 2026-03-01.log");
  EXPECT_NE(std::string::npos, before.find(started));
  EXPECT_EQ(std::string::npos, before.find(stopped));
  EXPECT_NE(std::string::npos, after.find(stopped));
  EXPECT_EQ(std::string::npos, after.find(started));
  // Every line there is a line of stderr.
  const std::string err = run.err();
  // Each line is searched for together with its '\n', so it must appear in stderr with its line
  // end. Text after the last '\n' of a file is not checked.
  for (const std::string& text : {before, after}) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_NE(std::string::npos, err.find(text.substr(start, end - start + 1)));
    }
  }
}

TEST_F(HeadlessServices, ALogFolderThatCannotBeMadeIsWrittenToTheConsoleAndTheProgramRuns) {
  // A plain file named state blocks creating state/Quorvel/Tessaray Zirido beneath it.
  test::writeTextFile(dir_.path() / "state", "a file where the folder should be");
  ChildProcess run(kProgram, {"--settings", (dir_.path() / "settings.json").string()}, dir_.path(), environment());
  ASSERT_TRUE(run.waitForErr("TESSARAY ZIRIDO STARTED"));
  run.signal(SIGTERM);
  EXPECT_EQ(0, run.wait());
  // The expected text includes the typographic opening quote placed before the path.
  EXPECT_NE(std::string::npos, run.err().find("The log folder could not be created: “" + logFolder().string()));
}

TEST_F(HeadlessServices, ANewerVersionInTheFeedIsOneConsoleLine) {
  test::FeedServer feed;
  // The feed holds 0.9 with no minimum system and 99.0 with minimum 10.0. The line expected below
  // names 99.0.
  feed.answer(200, test::FeedServer::feed({{"0.9", ""}, {"99.0", "10.0"}}));
  const fs::path information = dir_.path() / "information.json";
  // The application information points the check at the feed server and gives the identifier
  // feedcafe, from which the request path checked at the end is built.
  test::writeTextFile(information, nlohmann::json{{"CFBundleName", "Tessaray Zirido"},
                                                  {"CFBundleShortVersionString", kVersion},
                                                  {"hockeyAppIdentifier", "feedcafe"},
                                                  {"UpdateFeedURL", feed.url()}}
                                       .dump());
  ChildProcess run(kProgram, {"--settings", (dir_.path() / "settings.json").string()}, dir_.path(),
                   environment(information.string()));
  // The text runs from a ']' to the newline, so it must be the whole rest of one console line.
  const std::string line =
      "] Version 99.0 is now available! Note that it might be a paid upgrade. Check our website for more info on the "
      "upgrade cost and the new features.\n";
  EXPECT_TRUE(run.waitForErr(line));
  run.signal(SIGTERM);
  EXPECT_EQ(0, run.wait());
  // Exactly one request reaches the feed during the run.
  EXPECT_EQ(std::vector<std::string>{"/api/2/apps/feedcafe"}, feed.requestPaths());
}

}  // namespace
}  // namespace zirido
