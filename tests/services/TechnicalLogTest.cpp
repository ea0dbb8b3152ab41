// The technical log on a temporary folder: day files, line format, collapsing of repeats,
// clean-up, the one-time failure report, the level filter and the pending list.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/services/KDXLogController.hpp"
#include "tests/services/ServicesTestSupport.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::utc;

// Collects what the controller hands the delegate. The mutex guards shown because logMessage also
// runs on other threads, as in the many-threads test, and all() returns a copy taken under the
// lock.
struct RecordingDelegate {
  std::mutex mutex;
  std::vector<KDXLogInfo> shown;
  std::vector<std::pair<std::string, int>> shortShown;
  std::vector<KDXLogInfo> all() {
    std::lock_guard lock(mutex);
    return shown;
  }
};

class TechnicalLog : public ::testing::Test {
 protected:
  // The clock starts at 2024-03-05 13:21:38, a Tuesday, which is the stamp in most expected lines.
  // The log folder is created and stored in settings before any controller exists.
  TechnicalLog() : settings_(dir_.path() / "settings.json", center_), clock_(utc(2024, 3, 5, 13, 21, 38)) {
    fs::create_directories(folder_);
    settings_.set(kTechnicalLogFolderPathKey, folder_.string());
  }

  // The controller is built on first use, so a test can change dayCap_ or the clock before it
  // starts. Resetting log_ stands for one process ending and a new one starting.
  KDXLogController& log() {
    if (!log_) {
      KDXLogController::Options options;
      // Day files are then named "Example <day>.log", the form dayFile() builds.
      options.logPrefix = "Example ";
      options.clock = clock_.source();
      options.center = &center_;
      options.dayCapBytes = dayCap_;
      log_ = std::make_unique<KDXLogController>(settings_, options);
    }
    return *log_;
  }

  // A delegate that shows messages through the full dictionary operation.
  std::shared_ptr<RecordingDelegate> installDelegate(std::string initialMessage = "") {
    auto recorder = std::make_shared<RecordingDelegate>();
    auto delegate = std::make_shared<KDXLogControllerDelegate>();
    // Runs for every message the controller displays; its lock pairs with the one in all().
    delegate->displayLogWithInfoDict = [recorder](const KDXLogInfo& info) {
      std::lock_guard lock(recorder->mutex);
      recorder->shown.push_back(info);
    };
    // Left unset for an empty text. When set, its text becomes the first line of each new day
    // file, as the midnight test shows.
    if (!initialMessage.empty()) delegate->initialLogMessage = [initialMessage] { return initialMessage; };
    log().setLogDelegate(delegate);
    return recorder;
  }

  fs::path dayFile(const std::string& day) const { return folder_ / ("Example " + day + ".log"); }
  // Flushing first makes buffered lines reach the file before it is read. A repeat count that is
  // still pending is not written by a flush, as the collapsing cases show.
  std::vector<std::string> lines(const std::string& day) {
    log().flush();
    return test::crlfLines(dayFile(day));
  }

  test::TempDir dir_;
  fs::path folder_ = dir_.path() / "Logs";
  NotificationCenter center_;
  SettingsStore settings_;
  test::ManualClock clock_;
  std::unique_ptr<KDXLogController> log_;
  // The default cap; the cap test lowers it before its first log() call.
  std::uintmax_t dayCap_ = kLogDayCapBytes;
  // Captures console output for the whole test, so console lines and reports can be searched and
  // counted.
  ConsoleLog::Capture console_;
};

// At the default level 2, levels 0 to 2 are written and levels 0 and 1 carry the "!" mark. The
// delegate receives only messages logged with show, whatever their level.
TEST_F(TechnicalLog, WritesOneTimestampedLinePerMessageToTheDayFileUpToTheLevel) {
  auto shown = installDelegate();
  log().logMessage("zero", 0, false);
  log().logMessage("one", 1, false);
  log().logMessage("two", 2, true);
  log().logMessage("three", 3, true);  // above the default level 2: shown, not written
  EXPECT_EQ((std::vector<std::string>{"!\t2024-03-05\t13:21:38\tTuesday\t\tzero",
                                      "!\t2024-03-05\t13:21:38\tTuesday\t\tone",
                                      "\t2024-03-05\t13:21:38\tTuesday\t\ttwo"}),
            lines("2024-03-05"));
  const auto displayed = shown->all();
  ASSERT_EQ(2u, displayed.size());
  EXPECT_EQ("two", displayed[0].message);
  EXPECT_EQ("three", displayed[1].message);
  // dictionary() gives every field the delegate receives, including origin 7 and the empty
  // identifier and source id.
  EXPECT_EQ((nlohmann::json{{"message", "three"},
                            {"origin", 7},
                            {"identifier", ""},
                            {"level", 3},
                            {"show", true},
                            {"notifyRemotes", true},
                            {"source_unique_id", ""}}),
            displayed[1].dictionary());

  // A level changed in settings takes effect at once and is announced on the console.
  settings_.set(kTechnicalLogLevelKey, 3);
  EXPECT_TRUE(console_.contains("New Technical Log level 3"));
  log().logMessage("three again", 3, false);
  EXPECT_EQ("\t2024-03-05\t13:21:38\tTuesday\t\tthree again", lines("2024-03-05").back());
  // -1 as unsigned long is the largest value, so it stays above level 3 and is not written. The
  // count of five below checks this: zero, one, two, three again, still a problem.
  log().logMessage("an absurd level", static_cast<unsigned long>(-1), false);  // never wraps to a problem line
  settings_.set(kTechnicalLogLevelKey, 0);
  // At level 0 a level-1 message is no longer written.
  log().logMessage("not a problem any more", 1, false);
  log().logMessage("still a problem", 0, false);
  EXPECT_EQ("!\t2024-03-05\t13:21:38\tTuesday\t\tstill a problem", lines("2024-03-05").back());
  EXPECT_EQ(5u, lines("2024-03-05").size());
}

TEST_F(TechnicalLog, FormatsMessagesAndNamesDocuments) {
  installDelegate();
  // %@ takes a string, while %lu and %f work as in printf, so 1.5 prints as 1.500000.
  log().logMessageWithLevel(2, false, "Uploaded %@ (%lu bytes) in %f s", "archive.zip", 2048UL, 1.5);
  // The document name is appended to the line as " (Document: Show.rtr)".
  log().logMessage(std::string("Saved"), std::string("Show.rtr"), 2, false);
  log().logMessage(std::nullopt, 0, true);  // no message: nothing at all
  // A missing message writes nothing, even when a document name is given.
  log().logMessage(std::nullopt, std::string("Show.rtr"), 0, true);
  EXPECT_EQ((std::vector<std::string>{"\t2024-03-05\t13:21:38\tTuesday\t\tUploaded archive.zip (2048 bytes) in 1.500000 s",
                                      "\t2024-03-05\t13:21:38\tTuesday\t\tSaved (Document: Show.rtr)"}),
            lines("2024-03-05"));
}

// A delegate that has only displayLogMessage gets the text and level of shown messages. Both
// messages are still written to the file.
TEST_F(TechnicalLog, DelegateWithOnlyTheShortDisplayGetsTextAndLevel) {
  std::vector<std::pair<std::string, int>> shown;
  auto delegate = std::make_shared<KDXLogControllerDelegate>();
  delegate->displayLogMessage = [&](const std::string& text, int level) { shown.emplace_back(text, level); };
  log().setLogDelegate(delegate);
  log().logMessage("hidden", 1, false);
  log().logMessage("visible", 1, true);
  log().flush();
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"visible", 1}}), shown);
  EXPECT_EQ(2u, lines("2024-03-05").size());
}

// One line of the expected file: the message, or a repeat line with its count, each with
// the second of the minute it is stamped with.
struct Step {
  std::string message;
  int second;
};

TEST_F(TechnicalLog, CollapsesRunsOfIdenticalMessages) {
  struct Case {
    const char* name;
    std::vector<Step> logged;
    std::vector<std::string> expected;  // "second|text"
  };
  // With five identical A, the first is written and the other four are counted. They are reported
  // as one line stamped at second 09, when B ends the run.
  const std::string r4 = "--- last message repeated 4 times ---";
  // In the third case the first A opens the file and cannot start a run, so the second A is
  // written too and only the next two are counted.
  const std::vector<Case> cases = {
      {"five identical in the middle of a file, then another",
       {{"start", 0}, {"A", 1}, {"A", 2}, {"A", 3}, {"A", 4}, {"A", 5}, {"B", 9}},
       {"00|start", "01|A", "09|" + r4, "09|B"}},
      {"one suppressed repeat",
       {{"start", 0}, {"A", 1}, {"A", 2}, {"B", 3}},
       {"00|start", "01|A", "03|--- last message repeated 1 time ---", "03|B"}},
      {"the first line of a file is not yet a candidate",
       {{"A", 0}, {"A", 1}, {"A", 2}, {"A", 3}, {"B", 4}},
       {"00|A", "01|A", "04|--- last message repeated 2 times ---", "04|B"}},
      {"level and problem flag are not compared", {{"A", 0}, {"B", 1}, {"B", 2}}, {"00|A", "01|B"}},
      {"a second run counts from nothing again",
       {{"start", 0}, {"A", 1}, {"A", 2}, {"A", 3}, {"B", 4}, {"B", 5}, {"C", 6}},
       {"00|start", "01|A", "04|--- last message repeated 2 times ---", "04|B",
        "06|--- last message repeated 1 time ---", "06|C"}},
  };
  // In the level case the second B never appears. Its count is still pending when lines() flushes,
  // and a repeat line is written only when a different message or the end of the log follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new controller and an empty folder, so no pending count or earlier
    // line carries into the next case.
    log_.reset();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    installDelegate();
    int i = 0;
    for (const Step& step : c.logged) {
      clock_.set(utc(2024, 3, 5, 10, 0, step.second));
      // Levels alternate 2, 1, 2 and so on, so identical messages in a run differ in level and
      // problem mark, which the comparison ignores.
      log().logMessage(step.message, (i++ % 2) == 0 ? 2 : 1, false);
    }
    std::vector<std::string> got;
    for (const std::string& line : lines("2024-03-05")) {
      // The stamp's second follows "10:00:" and the message follows the last tab, giving entries
      // such as "09|B".
      const auto second = line.substr(line.find("10:00:") + 6, 2);
      got.push_back(second + "|" + line.substr(line.rfind('\t') + 1));
    }
    EXPECT_EQ(c.expected, got);
  }
}

// Four A are logged before midnight and four after. In each day file the initial message comes
// first, then two A are written and two are counted.
TEST_F(TechnicalLog, PendingRepeatGoesToTheOldDayFileAndTheNewDayStartsAfresh) {
  installDelegate("Tessaray Zirido 0.1.0 on Debian");
  clock_.set(utc(2024, 3, 5, 23, 59, 58));
  for (int i = 0; i < 4; ++i) log().logMessage("A", 2, false);
  // The first A after midnight closes the old day's run. Its repeat line carries the new time
  // 00:00:01 but goes into the 2024-03-05 file.
  clock_.set(utc(2024, 3, 6, 0, 0, 1));
  for (int i = 0; i < 4; ++i) log().logMessage("A", 2, false);
  clock_.set(utc(2024, 3, 6, 0, 0, 2));
  // B ends the new day's run. That count starts again from nothing, and its repeat line takes B's
  // stamp.
  log().logMessage("B", 2, false);
  EXPECT_EQ((std::vector<std::string>{"\t2024-03-05\t23:59:58\tTuesday\t\tTessaray Zirido 0.1.0 on Debian",
                                      "\t2024-03-05\t23:59:58\tTuesday\t\tA",
                                      "\t2024-03-05\t23:59:58\tTuesday\t\tA",
                                      "\t2024-03-06\t00:00:01\tWednesday\t\t--- last message repeated 2 times ---"}),
            lines("2024-03-05"));
  EXPECT_EQ((std::vector<std::string>{"\t2024-03-06\t00:00:01\tWednesday\t\tTessaray Zirido 0.1.0 on Debian",
                                      "\t2024-03-06\t00:00:01\tWednesday\t\tA",
                                      "\t2024-03-06\t00:00:01\tWednesday\t\tA",
                                      "\t2024-03-06\t00:00:02\tWednesday\t\t--- last message repeated 2 times ---",
                                      "\t2024-03-06\t00:00:02\tWednesday\t\tB"}),
            lines("2024-03-06"));
}

// Three A give two written lines and one counted. Destroying the controller at 13:30:00 writes the
// pending count with that time.
TEST_F(TechnicalLog, RepeatsStillPendingWhenTheLogEndsAreWrittenOut) {
  installDelegate();
  for (int i = 0; i < 3; ++i) log().logMessage("A", 2, false);
  clock_.set(utc(2024, 3, 5, 13, 30, 0));
  log_.reset();
  EXPECT_EQ((std::vector<std::string>{"\t2024-03-05\t13:21:38\tTuesday\t\tA", "\t2024-03-05\t13:21:38\tTuesday\t\tA",
                                      "\t2024-03-05\t13:30:00\tTuesday\t\t--- last message repeated 1 time ---"}),
            test::crlfLines(dayFile("2024-03-05")));
}

TEST_F(TechnicalLog, ADayFileStopsAtItsCapWithOneLineSayingSoAndTheNextDayStartsAfresh) {
  dayCap_ = 400;
  installDelegate();
  const std::string stamp = "\t2024-03-05\t13:21:38\tTuesday\t\t";
  // The single line written in place of the rest, naming the file and the 400-byte cap. It goes
  // into the file and once to the console.
  const std::string full = format(kTechnicalLogFullLine, "Example 2024-03-05.log", 400ull);
  // Each line is 42 bytes: nine fit under the cap, the tenth is the first left out.
  for (int i = 10; i < 40; ++i) log().logMessage(format("message %i", i), 2, false);
  // Runs of repeats past the cap are not written either.
  for (int i = 0; i < 3; ++i) log().logMessage("again", 2, false);
  log().logMessage("last", 2, false);
  std::vector<std::string> expected;
  for (int i = 10; i < 19; ++i) expected.push_back(stamp + format("message %i", i));
  expected.push_back(stamp + full);
  // Only nine messages and the full line reach the file. The repeats and "last" come after the
  // cap.
  EXPECT_EQ(expected, lines("2024-03-05"));
  EXPECT_EQ(1u, console_.count(full));

  // Another process the same day finds the file full and says nothing more.
  const auto size = fs::file_size(dayFile("2024-03-05"));
  // A new controller on the same day finds the file over its cap. Nothing is appended, and no
  // second full line or console report follows.
  log_.reset();
  installDelegate();
  log().logMessage("after a restart", 2, false);
  log().flush();
  EXPECT_EQ(size, fs::file_size(dayFile("2024-03-05")));
  EXPECT_EQ(1u, console_.count(full));

  // The new day's file starts empty, so the cap allows lines again.
  clock_.set(utc(2024, 3, 6, 0, 0, 1));
  log().logMessage("the next day", 2, false);
  EXPECT_EQ((std::vector<std::string>{"\t2024-03-06\t00:00:01\tWednesday\t\tthe next day"}), lines("2024-03-06"));
}

// A second controller on the same day appends to the file rather than replacing it.
TEST_F(TechnicalLog, NewProcessAppendsToTheDaysExistingFile) {
  installDelegate();
  log().logMessage("first run", 2, false);
  log_.reset();
  installDelegate();
  log().logMessage("second run", 2, false);
  EXPECT_EQ(2u, lines("2024-03-05").size());
}

// The real clock is used because file ages are set with utime on the real file system. The log's
// clock is set to the same instant so that the ages line up.
TEST_F(TechnicalLog, StartingADayFileDeletesOnlyOwnFilesOlderThanThirtyDays) {
  const auto now = WallClock::now();
  clock_.set(now);
  // Sets both the access and the modification time to the given number of hours before now.
  auto age = [&](const fs::path& p, std::chrono::hours hours) {
    const auto t = WallClock::to_time_t(now - hours);
    const utimbuf times{t, t};
    ASSERT_EQ(0, ::utime(p.c_str(), &times));
  };
  const fs::path old = folder_ / "Example 2024-01-01.log";
  // It shares the "Example " prefix, so it counts as one of the log's own files and is removed at
  // 40 days.
  const fs::path oldConsole = folder_ / "Example Log 2024-01-01.log";
  const fs::path recent = folder_ / "Example 2024-02-20.log";
  // A different prefix, so it is kept even at 60 days.
  const fs::path foreign = folder_ / "Other 2024-01-01.log";
  const fs::path oldFolder = folder_ / "Example archive";
  for (const auto& p : {old, oldConsole, recent, foreign}) test::writeTextFile(p, "x\r\n");
  fs::create_directories(oldFolder / "inside");
  age(old, std::chrono::hours(24 * 31));
  age(oldConsole, std::chrono::hours(24 * 40));
  // 29 days old, under the 30-day limit.
  age(recent, std::chrono::hours(24 * 29));
  age(foreign, std::chrono::hours(24 * 60));
  age(oldFolder, std::chrono::hours(24 * 60));

  // The clean-up runs when the day file is started, so it needs a first message and a flush.
  installDelegate();
  log().logMessage("today", 2, false);
  log().flush();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldConsole));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(oldFolder / "inside"));  // folders are never removed
  // logFileDay(now) gives the day part of today's file name.
  EXPECT_TRUE(fs::exists(dayFile(logFileDay(now))));
}

// For each broken folder, three writes give exactly one console report and one report to the
// delegate. Setting a new folder allows a new report.
TEST_F(TechnicalLog, AFailureToWriteIsReportedOncePerFolderSetting) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> prepare;  // returns the folder to log to
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path& root) { return root / "missing"; }},
      {"day file replaced by a folder",
       [](const fs::path& root) {
         // A folder at the day file's path makes opening the file for writing fail.
         fs::create_directories(root / "d" / "Example 2024-03-05.log");
         return root / "d";
       }},
      {"full disk",
       [](const fs::path& root) {
         fs::create_directories(root / "full");
         // Writes through a link to /dev/full fail because no space is left on the device.
         fs::create_symlink("/dev/full", root / "full" / "Example 2024-03-05.log");
         return root / "full";
       }},
      {"path too long for the file system", [](const fs::path& root) { return root / std::string(1100, 'x'); }},
  };
  auto shown = installDelegate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.prepare(dir_.path());
    // Cleared so that the count below covers only this case's folder.
    console_.clear();
    settings_.set(kTechnicalLogFolderPathKey, folder.string());
    EXPECT_TRUE(console_.contains("New technical log path " + folder.string()));
    const std::size_t before = shown->all().size();
    // Only the first line is logged with show, so the delegate gets that line and then the report.
    for (int i = 0; i < 3; ++i) log().logMessage("line " + std::to_string(i), 2, i == 0);
    log().flush();
    const std::string report = "Error: Failed to write technical logs to '" + folder.string() + "'";
    EXPECT_EQ(1u, console_.count(report));
    const auto displayed = shown->all();
    ASSERT_EQ(before + 2, displayed.size());  // the shown line, then the report
    // The report comes at level 0, with show set and notifyRemotes off.
    EXPECT_EQ((nlohmann::json{{"message", report},
                              {"origin", 7},
                              {"identifier", ""},
                              {"level", 0},
                              {"show", true},
                              {"notifyRemotes", false},
                              {"sourceUniqueID", ""}}),
              displayed.back().dictionary());
  }
  // Back to a good folder: logging goes on.
  settings_.set(kTechnicalLogFolderPathKey, folder_.string());
  // Once the folder setting points at a working folder again, lines are written again.
  log().logMessage("recovered", 2, false);
  EXPECT_EQ("\t2024-03-05\t13:21:38\tTuesday\t\trecovered", lines("2024-03-05").back());
}

// Without a delegate nothing reaches the file. Each message goes to the console, and only the last
// 20 are kept.
TEST_F(TechnicalLog, WithoutADelegateKeepsTheLastTwentyAndReplaysThemWithTheTimeOfReplay) {
  for (int i = 1; i <= 25; ++i) log().logMessage("message " + std::to_string(i), i % 3, i % 2 == 0);
  const auto pending = log().pendingMessages();
  ASSERT_EQ(20u, pending.size());
  // Of 25 messages, numbers 6 to 25 are kept. Message 6 has level 0 and, being even, has show set.
  EXPECT_EQ("message 6", pending.front().message);
  EXPECT_EQ(6u % 3, pending.front().level);
  EXPECT_TRUE(pending.front().show);
  EXPECT_EQ("message 25", pending.back().message);
  EXPECT_TRUE(console_.contains("message 1"));
  EXPECT_TRUE(console_.contains("message 25"));
  log().flush();
  EXPECT_FALSE(fs::exists(dayFile("2024-03-05")));

  clock_.set(utc(2024, 3, 7, 8, 0, 0));
  // Installing the delegate replays the kept messages at the current time, 2024-03-07 08:00, into
  // that day's file and empties the list.
  auto shown = installDelegate();
  EXPECT_TRUE(log().pendingMessages().empty());
  const auto written = lines("2024-03-07");
  ASSERT_EQ(20u, written.size());  // levels 0..2 are all written at the default level
  // Message 6 (level 0) and message 25 (level 1) both carry the "!" mark.
  EXPECT_EQ("!\t2024-03-07\t08:00:00\tThursday\t\tmessage 6", written.front());
  EXPECT_EQ("!\t2024-03-07\t08:00:00\tThursday\t\tmessage 25", written.back());
  // Of messages 6 to 25, the ten even numbers were logged with show.
  EXPECT_EQ(10u, shown->all().size());  // the ones logged with show
}

TEST_F(TechnicalLog, InvalidUtf8IsMendedAndHugeMessagesAreWrittenWhole) {
  installDelegate();
  // The bytes C3 (followed by '(' rather than a continuation byte) and FF are not valid UTF-8.
  // Each becomes U+FFFD, written as EF BF BD, while the '(' stays.
  log().logMessage(std::string("bad \xC3\x28 and \xFF end"), 2, false);
  // A 1 MiB message is written as one line, uncut.
  const std::string huge(1024 * 1024, 'm');
  log().logMessage(huge, 2, false);
  const auto written = lines("2024-03-05");
  ASSERT_EQ(2u, written.size());
  EXPECT_EQ("\t2024-03-05\t13:21:38\tTuesday\t\tbad \xEF\xBF\xBD( and \xEF\xBF\xBD end", written[0]);
  EXPECT_EQ("\t2024-03-05\t13:21:38\tTuesday\t\t" + huge, written[1]);
}

// Four threads each log 200 distinct messages. Since no two consecutive texts are equal, nothing
// collapses and all 800 lines must appear.
TEST_F(TechnicalLog, LinesFromManyThreadsAllArriveInEachThreadsOrder) {
  installDelegate();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) log().logMessage(std::to_string(t) + ":" + std::to_string(i), 2, false);
    });
  }
  for (auto& thread : threads) thread.join();
  // next[t] holds the index the following line from thread t must carry, so any reordering within
  // one thread fails.
  std::vector<int> next(4, 0);
  const auto written = lines("2024-03-05");
  ASSERT_EQ(800u, written.size());
  for (const auto& line : written) {
    const std::string text = line.substr(line.rfind('\t') + 1);
    const int t = std::stoi(text.substr(0, 1));
    EXPECT_EQ(std::to_string(next[t]++), text.substr(2));
  }
}

}  // namespace
}  // namespace zirido
