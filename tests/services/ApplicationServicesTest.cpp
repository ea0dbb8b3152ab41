// The base services: the default log folder, the application information file, the support
// paths and facts, the console's day files and opening addresses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/services/ConsoleDayFile.hpp"
#include "app/services/LogFiles.hpp"
#include "app/services/OpenUrl.hpp"
#include "app/services/QuorvelApplication.hpp"
#include "tests/services/ServicesTestSupport.hpp"
#include "zirido/Version.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::utc;

// Records every alert it is asked to show and answers 0 without displaying anything, so tests can
// count the alerts and read their title and text.
class RecordingAlerts : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    alerts.push_back(alert);
    return 0;
  }
  std::vector<Alert> alerts;
};

// Fixture that builds the application inside a temporary folder, with HOME pointing below that
// folder and XDG_STATE_HOME cleared, so the default log folder is derived from the test folder.
class ApplicationServices : public ::testing::Test {
 protected:
  // Members are already built when this body runs, so only applications made later through make
  // see these environment values.
  ApplicationServices() {
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }

  // Builds a fresh application on each call, reading os-release from the test folder and using the
  // fixture's notification center and manual clock; console day files stay off unless a test asks
  // for them.
  std::unique_ptr<QuorvelApplication> make(bool consoleDayFiles = false) {
    QuorvelApplication::Options options;
    options.osReleaseFile = dir_.path() / "os-release";
    options.consoleDayFiles = consoleDayFiles;
    options.center = &center_;
    options.clock = clock_.source();
    return std::make_unique<QuorvelApplication>(settings_, alerts_, options);
  }

  // Declaration order matters: dir_ must exist before settings_ places settings.json in it, and
  // center_ before it is handed to settings_.
  test::TempDir dir_;
  NotificationCenter center_;
  SettingsStore settings_{dir_.path() / "settings.json", center_};
  RecordingAlerts alerts_;
  test::ManualClock clock_{utc(2024, 3, 5, 9, 30, 0)};
};

// The default log folder must be stored in the settings under the technical log folder key, exist
// on disk, and be the path the log controller reports.
TEST_F(ApplicationServices, TheDefaultLogFolderIsInTheStateFolderAndIsCreated) {
  struct Case {
    const char* name;
    const char* xdgStateHome;  // nullptr: unset
    fs::path expected;         // below the test folder
  };
  const std::vector<Case> cases = {
      {"XDG_STATE_HOME", "state", "state/Quorvel/Tessaray Zirido"},
      {"unset: ~/.local/state", nullptr, "home/.local/state/Quorvel/Tessaray Zirido"},
      {"a relative XDG_STATE_HOME is ignored", "relative/state", "home/.local/state/Quorvel/Tessaray Zirido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing home makes each case create its folder anew, so is_directory cannot pass on a
    // folder left by an earlier case.
    fs::remove_all(dir_.path() / "home");
    if (c.xdgStateHome == nullptr) {
      ::unsetenv("XDG_STATE_HOME");
    } else {
      // A value starting with 'r' is passed unchanged as a relative path; any other is made
      // absolute below the test folder, so "state" becomes <dir>/state while "relative/state"
      // stays relative and must fall back to HOME.
      const std::string value = c.xdgStateHome[0] == 'r' ? c.xdgStateHome : (dir_.path() / c.xdgStateHome).string();
      ::setenv("XDG_STATE_HOME", value.c_str(), 1);
    }
    auto app = make();
    const fs::path expected = dir_.path() / c.expected;
    EXPECT_EQ(expected.string(), settings_.string(kTechnicalLogFolderPathKey).value_or(""));
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(expected.string(), app->logController().technicalLogFolderPath());
  }
  // None of the three cases may raise an alert.
  EXPECT_TRUE(alerts_.alerts.empty());
}

// XDG_STATE_HOME names a regular file, so no folder can be created below it.
TEST_F(ApplicationServices, AFolderThatCannotBeCreatedIsShownOnceAndStillTheDefault) {
  test::writeTextFile(dir_.path() / "a-file", "");
  ::setenv("XDG_STATE_HOME", (dir_.path() / "a-file").c_str(), 1);
  const fs::path folder = dir_.path() / "a-file" / "Quorvel" / "Tessaray Zirido";
  auto app = make();
  // Exactly one alert names the failing folder, and that folder is still stored as the setting.
  ASSERT_EQ(1u, alerts_.alerts.size());
  EXPECT_EQ("The log folder could not be created", alerts_.alerts[0].title);
  EXPECT_NE(std::string::npos, alerts_.alerts[0].text.find(folder.string()));
  EXPECT_EQ(folder.string(), settings_.string(kTechnicalLogFolderPathKey).value_or(""));
}

// For 2024-03-01 00:30 UTC the list holds the console day files ("Log" prefix) and the technical
// log files for that day and the day before, which is 02-29 because 2024 is a leap year, then a
// fixed folder.
TEST_F(ApplicationServices, SupportFilesAreTheDayFilesOfTheDayAndTheDayBefore) {
  settings_.set(kTechnicalLogFolderPathKey, "/logs");
  auto app = make();
  const std::vector<fs::path> expected = {
      "/logs/Tessaray Zirido Log 2024-03-01.log", "/logs/Tessaray Zirido Log 2024-02-29.log",
      "/logs/Tessaray Zirido 2024-03-01.log", "/logs/Tessaray Zirido 2024-02-29.log",
      "/var/lib/Quorvel/Tessaray Zirido"};
  EXPECT_EQ(expected, app->supportFilePathsWithDate(utc(2024, 3, 1, 0, 30, 0)));
}

// The number is major*100+minor of VERSION_ID, so "22.04" gives 2204, "12" gives 1200 and "10.15"
// gives 1015. The string is PRETTY_NAME if present, otherwise NAME plus VERSION or VERSION_ID.
// Quotes are stripped, escapes are undone and comment lines are skipped. An empty file gives
// "Linux" and 0.
TEST_F(ApplicationServices, SupportFactsCarryTheSystemFromOsRelease) {
  struct Case {
    std::string osRelease;
    std::string versionString;
    std::int32_t version;
  };
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)", 1200},
      {"NAME=Ubuntu\nVERSION_ID=22.04\n", "Ubuntu 22.04", 2204},
      {"# comment\nNAME='Fedora Linux'\nVERSION_ID=40\nVERSION=\"40 (Workstation \\\"Edition\\\")\"\n",
       "Fedora Linux 40 (Workstation \"Edition\")", 4000},
      {"NAME=\"Old macOS-like\"\nVERSION_ID=\"10.15\"\n", "Old macOS-like 10.15", 1015},  // no cap at 1013
      {"PRETTY_NAME=\"Rolling\"\n", "Rolling", 0},
      {"", "Linux", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionString);
    test::writeTextFile(dir_.path() / "os-release", c.osRelease);
    auto app = make();
    EXPECT_EQ(c.version, app->macOSVersion());
    EXPECT_EQ((nlohmann::json{{"bundleName", "Tessaray Zirido"},
                              {"bundleVersion", kVersion},
                              {"macOSVersionString", c.versionString},
                              {"contactSupportVersion", "2.0"},
                              {"fourChar", "????"}}),
              app->applicationInformationForSupport());
  }
}

// A four-character signature is reported unchanged. A null or three-character signature falls back
// to "TSRY". The log prefix is the bundle name followed by a space.
TEST_F(ApplicationServices, TheProductAnswersItsOwnCodeAndNamesTheTechnicalLogFiles) {
  struct Case {
    nlohmann::json signature;
    const char* fourChar;
  };
  const Case cases[] = {{"TSRY", "TSRY"}, {nullptr, "TSRY"}, {"ABC", "TSRY"}, {"WXYZ", "WXYZ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourChar);
    QuorvelApplication::Options options;
    options.information = ApplicationInformation({{"CFBundleName", "Tessaray Zirido"}, {"CFBundleSignature", c.signature}});
    options.consoleDayFiles = false;
    options.center = &center_;
    TessarayZiridoServices product(settings_, alerts_, options);
    EXPECT_EQ(c.fourChar, product.applicationInformationForSupport()["fourChar"]);
    EXPECT_EQ("Tessaray Zirido ", product.logController().logPrefix());
  }
}

// Reads the file the build places under Resources in the binary folder.
TEST(ApplicationInformationFile, TheBuildWritesTheIdentityBesideThePrograms) {
  const auto info = ApplicationInformation::load(fs::path(ZIRIDO_BIN_DIR) / "Resources" / "ApplicationInformation.json");
  EXPECT_EQ("Tessaray Zirido", info.bundleName());
  EXPECT_EQ(kVersion, info.bundleVersionString());
  EXPECT_EQ(kVersion, info.bundleBuildVersion());
  EXPECT_FALSE(info.bundleIdentifier().empty());
  // The signature packs the four characters into 32 bits with the first in the highest byte: 0x54
  // 'T', 0x53 'S', 0x52 'R', 0x59 'Y'.
  EXPECT_EQ(0x54535259u, info.signature());  // "TSRY"
  // Only the presence of these keys is checked, not their values.
  for (const char* key : {"hockeyAppIdentifier", "applicationDownloadURL", "UpdateFeedURL", "WebsiteURL",
                          "KnowledgeBaseURL"}) {
    EXPECT_TRUE(info.entries().contains(key)) << key;
  }
  EXPECT_TRUE(info.updateFeedURL().starts_with("https://"));
}

// A missing file, broken JSON and a JSON array each fall back to the built-in name and version
// with an empty hockeyAppIdentifier, and each logs exactly one console line.
TEST(ApplicationInformationFile, AMissingOrBrokenFileGivesTheBuiltInIdentity) {
  test::TempDir dir;
  test::writeTextFile(dir.path() / "broken.json", "{\"CFBundleName\": ");
  test::writeTextFile(dir.path() / "array.json", "[1, 2]");
  for (const char* name : {"missing.json", "broken.json", "array.json"}) {
    SCOPED_TRACE(name);
    ConsoleLog::Capture console;
    const auto info = ApplicationInformation::load(dir.path() / name);
    EXPECT_EQ("Tessaray Zirido", info.bundleName());
    EXPECT_EQ(kVersion, info.bundleVersionString());
    EXPECT_EQ("", info.hockeyAppIdentifier());
    EXPECT_EQ(1u, console.lines().size());
  }
  ::setenv("ZIRIDO_APPLICATION_INFORMATION", (dir.path() / "array.json").c_str(), 1);
  EXPECT_EQ(dir.path() / "array.json", ApplicationInformation::defaultPath());
  ::unsetenv("ZIRIDO_APPLICATION_INFORMATION");
  EXPECT_EQ("ApplicationInformation.json", ApplicationInformation::defaultPath().filename());
}

// Each line goes to the file of the day the clock shows when it is logged: 23:59:59 goes to 03-05,
// and 00:00:00 starts 03-06.
TEST_F(ApplicationServices, EveryConsoleLineAlsoGoesToTheDayFile) {
  settings_.set(kTechnicalLogFolderPathKey, (dir_.path() / "logs").string());
  fs::create_directories(dir_.path() / "logs");
  const fs::path day1 = dir_.path() / "logs" / "Tessaray Zirido Log 2024-03-05.log";
  const fs::path day2 = dir_.path() / "logs" / "Tessaray Zirido Log 2024-03-06.log";
  auto app = make(true);
  clock_.set(utc(2024, 3, 5, 23, 59, 59));
  ConsoleLog::log("before midnight %i", 1);
  clock_.set(utc(2024, 3, 6, 0, 0, 0));
  ConsoleLog::log("after midnight");
  app->consoleDayFile()->flush();
  const std::string first = test::readFile(day1);
  const std::string second = test::readFile(day2);
  EXPECT_NE(std::string::npos, first.find("] before midnight 1\n"));
  EXPECT_EQ(std::string::npos, first.find("after midnight"));
  EXPECT_NE(std::string::npos, second.find("] after midnight\n"));

  // A new folder setting moves the file; one that cannot be written is reported once.
  ConsoleLog::Capture console;
  // Later lines go to the new folder, and since "missing" is never created their writes fail.
  settings_.set(kTechnicalLogFolderPathKey, (dir_.path() / "missing").string());
  ConsoleLog::log("lost 1");
  ConsoleLog::log("lost 2");
  app->consoleDayFile()->flush();
  // The second flush lets the failure report pass through the day file too; two lost lines still
  // give only one report.
  app->consoleDayFile()->flush();  // the report's own line
  std::size_t reports = 0;
  for (const auto& line : console.lines()) reports += line.starts_with("Error: Failed to write console logs to '");
  EXPECT_EQ(1u, reports);
  // Once the application is destroyed, console lines no longer reach its day file.
  app.reset();
  ConsoleLog::log("after the application");
  EXPECT_EQ(std::string::npos, test::readFile(day2).find("after the application"));
}

// Both files are 31 days old, but only the one with the console prefix "Tessaray Zirido Log" is
// removed. The technical log's file, with the shorter prefix, stays.
TEST(ConsoleDayFiles, StartingADayFileDeletesConsoleFilesOlderThanThirtyDays) {
  test::TempDir dir;
  const fs::path old = dir.path() / "Tessaray Zirido Log 2020-01-01.log";
  const fs::path technical = dir.path() / "Tessaray Zirido 2020-01-01.log";  // the technical log's own
  test::writeTextFile(old, "x\n");
  test::writeTextFile(technical, "x\n");
  for (const auto& p : {old, technical}) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  ConsoleDayFile file(dir.path(), "Tessaray Zirido");
  file.append("line\n");
  file.flush();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(technical));
  // This constructor takes no clock, so the new file is named for the real current date.
  EXPECT_EQ("line\n", test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", WallClock::now())));
}

// At exactly the lifetime the file stays, and one second later it goes, so only files strictly
// older than kLogFileLifetime are removed.
TEST(ConsoleDayFiles, AnOldFileIsKeptForThirtyDaysToTheSecondAndRemovedAfter) {
  test::TempDir dir;
  const fs::path file = dir.path() / "Tessaray Zirido Log 2020-01-01.log";
  test::writeTextFile(file, "x\n");
  // Made forty days ago, to the whole second, which every file system keeps.
  const auto made = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(24 * 40);
  fs::last_write_time(file, made);
  // Converts the file time to the wall clock's type so the cutoff passed to cleanup is on the same
  // clock.
  const auto madeWall = std::chrono::time_point_cast<WallClock::duration>(std::chrono::file_clock::to_sys(made));
  cleanupOldLogFiles(dir.path(), "Tessaray Zirido Log", madeWall + kLogFileLifetime);
  EXPECT_TRUE(fs::exists(file)) << "thirty days old to the second";
  cleanupOldLogFiles(dir.path(), "Tessaray Zirido Log", madeWall + kLogFileLifetime + std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(file)) << "a second older";
}

TEST(ConsoleDayFiles, LinesWrittenTogetherStillGoToTheDayEachWasLoggedOn) {
  // Lines that come while the writer is busy are written together, with one opening of each
  // day's file: held back here until the day has changed in the middle of them.
  test::TempDir dir;
  // A one-thread pool whose first task blocks on the promise, so every append queues behind it.
  ThreadPool pool(1);
  std::promise<void> release;
  asio::post(pool.pool(), [held = release.get_future().share()] { held.wait(); });
  // A day apart, so that they are two days in any time zone.
  const auto first = utc(2026, 3, 1, 12);
  const auto second = utc(2026, 3, 2, 12);
  WallClock::time_point now = first;
  ConsoleDayFile file(dir.path(), "Tessaray Zirido", [&] { return now; }, pool);
  std::string firstDay;
  std::string secondDay;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) now = second;
    const std::string line = "line " + std::to_string(i) + "\n";
    file.append(line);
    (i < 3 ? firstDay : secondDay) += line;
  }
  // Releasing the blocked task lets the writer handle all six queued lines at once.
  release.set_value();
  file.flush();
  EXPECT_EQ(firstDay, test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", first)));
  EXPECT_EQ(secondDay, test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", second)));
}

// A line as the console writes it: "<time> <program>[<pid>:<thread>] <message>".
std::string consoleLine(int second, const std::string& message, int thread = 8) {
  // The process id is fixed at 7, and the thread defaults to 8.
  return format("2026-03-01 12:00:%02i.000 tessaray-ziridod[7:%i] %@\n", second, thread, message);
}

// Of a run of equal messages only the first is written. The rest become one summary when a
// different message comes or the file closes. In the first case the block at second 1 is written,
// and seconds 2 to 4 become repeated(4, "3 times").
TEST(ConsoleDayFiles, RunsOfTheSameMessageAreWrittenOnceThenSummarised) {
  const std::string block = "Received block from Videohub: VIDEO OUTPUT ROUTING:\n0 1\n";
  // The summary carries the time and thread of the last line it stands for.
  const auto repeated = [](int second, const char* times, int thread = 8) {
    return format("2026-03-01 12:00:%02i.000 tessaray-ziridod[7:%i] --- last message repeated %@ ---\n", second, thread,
                  times);
  };
  struct Case {
    const char* name;
    std::vector<std::string> appended;  // each one write of the console
    std::string expected;
  };
  // Lines inside one append are compared one by one. Comparison ignores time and thread but covers
  // every line of a message. Lines without the console prefix get a bare summary, and one repeat
  // reads "1 time".
  const std::vector<Case> cases = {
      {"a block received again and again, then another line",
       {consoleLine(0, "start"), consoleLine(1, block), consoleLine(2, block), consoleLine(3, block),
        consoleLine(4, block), consoleLine(5, "other")},
       consoleLine(0, "start") + consoleLine(1, block) + repeated(4, "3 times") + consoleLine(5, "other")},
      {"the lines of one batch",
       {consoleLine(0, "A") + consoleLine(1, "A") + consoleLine(2, "B")},
       consoleLine(0, "A") + repeated(1, "1 time") + consoleLine(2, "B")},
      {"the time and the thread are not compared",
       {consoleLine(0, "A", 8), consoleLine(1, "A", 9), consoleLine(2, "B")},
       consoleLine(0, "A") + repeated(1, "1 time", 9) + consoleLine(2, "B")},
      {"a message that differs after its first line is another message",
       {consoleLine(0, "block:\n0 1"), consoleLine(1, "block:\n0 2"), consoleLine(2, "block:\n0 1")},
       consoleLine(0, "block:\n0 1") + consoleLine(1, "block:\n0 2") + consoleLine(2, "block:\n0 1")},
      {"lines without the console's prefix",
       {"plain\n", "plain\n", "other\n"},
       "plain\n--- last message repeated 1 time ---\nother\n"},
      {"a run at the end is summarised when the file closes",
       {consoleLine(0, "A"), consoleLine(1, "A"), consoleLine(2, "A")},
       consoleLine(0, "A") + repeated(2, "2 times")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto day = utc(2026, 3, 1, 12);
    {
      ConsoleDayFile file(dir.path(), "Tessaray Zirido", [&] { return day; });
      for (const auto& text : c.appended) file.append(text);
    }
    EXPECT_EQ(c.expected, test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", day)));
  }
}

// The run pending at the day change is summarised in the first day's file. The equal line after
// midnight starts the second file instead of extending the run.
TEST(ConsoleDayFiles, ARunPendingAtMidnightIsSummarisedInItsOwnDaysFile) {
  test::TempDir dir;
  const auto first = utc(2026, 3, 1, 12);
  const auto second = utc(2026, 3, 2, 12);
  WallClock::time_point now = first;
  {
    ConsoleDayFile file(dir.path(), "Tessaray Zirido", [&] { return now; });
    file.append(consoleLine(0, "A"));
    file.append(consoleLine(1, "A"));
    file.flush();
    now = second;
    file.append(consoleLine(2, "A"));
    file.flush();
    EXPECT_EQ(
        consoleLine(0, "A") + "2026-03-01 12:00:01.000 tessaray-ziridod[7:8] --- last message repeated 1 time ---\n",
        test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", first)));
  }
  EXPECT_EQ(consoleLine(2, "A"), test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", second)));
}

TEST(ConsoleDayFiles, ADayFileStopsAtItsCapWithOneLineSayingSoAndTheNextDayStartsAfresh) {
  test::TempDir dir;
  ConsoleLog::Capture console;
  const auto first = utc(2026, 3, 1, 12);
  const auto second = utc(2026, 3, 2, 12);
  WallClock::time_point now = first;
  const fs::path firstFile = dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", first);
  // The expected notice holds the full file's name and the 300-byte cap.
  const std::string full = format(kConsoleDayFileFullLine, firstFile.filename().string(), 300ull);
  // Each line is 57 bytes: five fit under the cap, the sixth is the first left out.
  std::string kept;
  {
    ConsoleDayFile file(
        dir.path(), "Tessaray Zirido", [&] { return now; }, ThreadPool::shared(), 300);
    for (int i = 10; i < 30; ++i) {
      const auto line = consoleLine(0, format("message %i", i));
      file.append(line);
      if (i < 15) kept += line;
    }
    // After the notice, nothing more is written, not even a multi-line append.
    file.append(consoleLine(1, "again") + consoleLine(2, "again"));
  }
  const std::string text = test::readFile(firstFile);
  ASSERT_TRUE(text.starts_with(kept)) << text;
  // The one line after them is a console line from this process.
  const std::string last = text.substr(kept.size());
  // The notice is this process's own console line, with its program name and pid, at the time the
  // clock shows.
  EXPECT_TRUE(last.starts_with(format("2026-03-01 12:00:00.000 %@[%i:", ConsoleLog::programName(), getpid()))) << last;
  EXPECT_TRUE(last.ends_with("] " + full + "\n")) << last;
  EXPECT_EQ(1, std::count(last.begin(), last.end(), '\n')) << last;
  // The notice also reaches the console exactly once.
  EXPECT_EQ(1u, console.count(full));

  // Another process the same day finds the file full and says nothing more.
  {
    ConsoleDayFile file(
        dir.path(), "Tessaray Zirido", [&] { return now; }, ThreadPool::shared(), 300);
    file.append(consoleLine(3, "after a restart"));
  }
  EXPECT_EQ(text, test::readFile(firstFile));
  EXPECT_EQ(1u, console.count(full));

  // The next day gets a new file with nothing carried over.
  now = second;
  {
    ConsoleDayFile file(
        dir.path(), "Tessaray Zirido", [&] { return now; }, ThreadPool::shared(), 300);
    file.append(consoleLine(4, "the next day"));
  }
  EXPECT_EQ(consoleLine(4, "the next day"),
            test::readFile(dir.path() / ConsoleDayFile::fileName("Tessaray Zirido", second)));
}

// A fake xdg-open placed first in PATH writes each argument in brackets to a temporary file and
// then renames it, so the test never reads a half-written record.
TEST(OpenUrl, PassesTheAddressAsOneArgumentToXdgOpenAndRefusesOthers) {
  test::TempDir dir;
  const fs::path script = dir.path() / "xdg-open";
  const fs::path record = dir.path() / "argv";
  test::writeTextFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + record.string() +
                                  ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
  // The address holds a space, quotes, $( ) and backticks. It must arrive as exactly one unchanged
  // argument, and no file may appear at the /tmp path written in it.
  const std::string address = "https://example.invalid/a b?q='x'&r=$(touch /tmp/zirido-pwned);s=`id`";
  ASSERT_TRUE(openUrl(address));
  // openUrl can return before the script has run, so the test polls up to 1000 × 10 ms.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("[" + address + "]", test::readFile(record));
  EXPECT_FALSE(fs::exists("/tmp/zirido-pwned"));
  ConsoleLog::Capture console;
  // An option-like string, a file: address and an empty string are refused, each with one console
  // line.
  EXPECT_FALSE(openUrl("--help"));
  EXPECT_FALSE(openUrl("file:///etc/passwd"));
  EXPECT_FALSE(openUrl(""));
  EXPECT_EQ(3u, console.lines().size());
  ::setenv("PATH", dir.path().c_str(), 1);
  fs::remove(script);
  EXPECT_FALSE(openUrl("https://example.invalid/"));
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace zirido
