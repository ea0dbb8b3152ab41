#include "app/platform/SettingsStore.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    char pattern[] = "/tmp/zirido-settings-XXXXXX";
    dir_ = mkdtemp(pattern);
    file_ = dir_ / "settings.json";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ConsoleLog::setEchoToStderr(true);
  }
  void writeFile(const std::string& text) { std::ofstream(file_) << text; }
  json readFile() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }

  fs::path dir_;
  fs::path file_;
  NotificationCenter center_;
};

TEST_F(SettingsStoreTest, DefaultsAnswerUntilTheUserWritesAndWritesSurviveARestart) {
  {
    SettingsStore store(file_, center_);
    store.registerDefaults({{"Connection Method", 0}, {"Serial Port Name", "KeySerial1"}, {"HTTPPortNumber", 2028}});
    EXPECT_EQ(0, store.integer("Connection Method"));
    EXPECT_EQ("KeySerial1", store.string("Serial Port Name"));
    EXPECT_FALSE(store.hasUserValue("Serial Port Name"));
    EXPECT_FALSE(store.string("Matrix Type Name").has_value());
    EXPECT_EQ(0, store.integer("Serial Address"));  // no value and no default reads 0
    EXPECT_FALSE(fs::exists(file_));                // nothing written, nothing saved

    EXPECT_TRUE(store.set("Serial Port Name", "ttyUSB0"));
    EXPECT_TRUE(store.set("Connection Method", 4));
    EXPECT_EQ("ttyUSB0", store.string("Serial Port Name"));
  }
  SettingsStore reopened(file_, center_);
  reopened.registerDefaults({{"Connection Method", 0}, {"HTTPPortNumber", 2028}});
  EXPECT_EQ(4, reopened.integer("Connection Method"));
  EXPECT_EQ("ttyUSB0", reopened.string("Serial Port Name"));
  EXPECT_EQ(2028, reopened.integer("HTTPPortNumber"));
  EXPECT_TRUE(reopened.remove("Connection Method"));
  EXPECT_EQ(0, reopened.integer("Connection Method"));  // back to the default
}

TEST_F(SettingsStoreTest, EveryWritePostsTheChangeNotificationAfterTheFileIsSaved) {
  // Each write also moves the generation on before anyone is told, as new defaults do, so
  // that what readers keep of the settings is made again.
  SettingsStore store(file_, center_);
  std::vector<bool> onDiskWhenNotified;
  std::vector<std::uint64_t> generations{store.generation()};
  auto token = center_.addObserver(SettingsStore::kDidChangeNotification, &store, [&](const Notification& n) {
    EXPECT_EQ(&store, n.object);
    onDiskWhenNotified.push_back(readFile().contains("Input Labels"));
    generations.push_back(store.generation());
  });
  store.set("Input Labels", json::array({"A", "B"}));
  store.set("Input Labels", json::array({"A", "B"}));  // the same value is a write all the same
  store.remove("Input Labels");
  EXPECT_EQ((std::vector<bool>{true, true, false}), onDiskWhenNotified);
  store.registerDefaults(json{{"Output Labels", json::array()}});
  generations.push_back(store.generation());
  ASSERT_EQ(generations.size(), 5u);
  for (std::size_t i = 1; i < generations.size(); ++i) EXPECT_GT(generations[i], generations[i - 1]) << i;
}

TEST_F(SettingsStoreTest, TypedReadsTreatAWrongTypeAsNoValue) {
  writeFile(R"({"Connection Method": "4", "Serial Port Name": 7, "Serial Address": 3.9,
                "Output Accesses": [true, 1, false], "Input Labels": ["a", null],
                "Flag": 1, "Good Accesses": [true, false]})");
  SettingsStore store(file_, center_);
  store.registerDefaults({{"Serial Port Name", "KeySerial1"}});
  EXPECT_EQ(0, store.integer("Connection Method"));
  EXPECT_FALSE(store.string("Serial Port Name").has_value());  // the user's wrong value hides the default
  EXPECT_EQ(3, store.integer("Serial Address"));
  // A list is read entry by entry: one odd entry does not change how the others read.
  EXPECT_EQ((std::vector<bool>{true, true, false}), store.boolList("Output Accesses"));
  EXPECT_FALSE(store.stringList("Input Labels").has_value());
  EXPECT_TRUE(store.boolean("Flag"));
  EXPECT_EQ((std::vector<bool>{true, false}), store.boolList("Good Accesses"));
  EXPECT_FALSE(store.stringList("Connection Method").has_value());
}

TEST_F(SettingsStoreTest, OddEntriesAndNumbersOutOfRangeReadAsNoValue) {
  writeFile(R"({"Huge": 99999999999999999999, "Float": 1e300, "Negative float": -1e300, "Big": 9223372036854775807,
                "Accesses": [false, "no", null, 0, 2, {}, false]})");
  SettingsStore store(file_, center_);
  EXPECT_EQ(0, store.integer("Huge"));
  EXPECT_EQ(0, store.integer("Float"));
  EXPECT_EQ(0, store.integer("Negative float"));
  EXPECT_EQ(9223372036854775807L, store.integer("Big"));
  EXPECT_EQ((std::vector<bool>{false, true, true, false, true, true, false}), store.boolList("Accesses", true));
  EXPECT_EQ((std::vector<bool>{false, false, false, false, true, false, false}), store.boolList("Accesses"));
}

// Text that is not UTF-8 never makes a save throw, and never blocks later saves.
TEST_F(SettingsStoreTest, TextThatIsNotUtf8IsStoredRepaired) {
  SettingsStore store(file_, center_);
  ConsoleLog::Capture capture;
  EXPECT_TRUE(store.set("Serial Port Name", std::string("tty\xe9\xff")));
  EXPECT_EQ(std::string("tty\xef\xbf\xbd\xef\xbf\xbd"), store.string("Serial Port Name"));
  EXPECT_TRUE(capture.contains(
      "The setting \"Serial Port Name\" is not valid UTF-8; its invalid bytes are stored as U+FFFD"));
  EXPECT_TRUE(store.set("Input Labels", json::array({"ok", std::string("\xc3")})));
  EXPECT_TRUE(store.set("Connection Method", 2));
  const json onDisk = readFile();
  EXPECT_EQ(2, onDisk["Connection Method"]);
  EXPECT_EQ("ok", onDisk["Input Labels"][0]);
}

// What a save did, in order: the seam's calls, each with whether its descriptor was a folder.
std::vector<std::string>& saveSteps() {
  static std::vector<std::string> steps;
  return steps;
}
std::string kindOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "folder" : "file";
}

// Durable: the bytes reach the disk before the rename makes them the settings, and the rename
// reaches the disk before the save counts as done.
TEST_F(SettingsStoreTest, ASaveWritesSyncsRenamesThenSyncsTheFolder) {
  SettingsStore store(file_, center_);
  saveSteps().clear();
  store.setFileCalls({[](int fd, const void* data, std::size_t size) -> ssize_t {
                        if (saveSteps().empty() || saveSteps().back() != "write " + kindOf(fd))
                          saveSteps().push_back("write " + kindOf(fd));
                        return ::write(fd, data, size);
                      },
                      [](int fd) {
                        saveSteps().push_back("fsync " + kindOf(fd));
                        return ::fsync(fd);
                      },
                      [](const char* from, const char* to) {
                        saveSteps().push_back("rename");
                        return ::rename(from, to);
                      }});
  ASSERT_TRUE(store.set("Connection Method", 4));
  EXPECT_EQ((std::vector<std::string>{"write file", "fsync file", "rename", "fsync folder"}), saveSteps());
  EXPECT_EQ(4, readFile()["Connection Method"]);
}

// A kill in the middle of a save leaves its temporary copy; the next start removes those of
// processes that are gone, and leaves a live process's copy alone.
TEST_F(SettingsStoreTest, TemporaryCopiesOfGoneProcessesAreRemovedAtStart) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  const fs::path stale = dir_ / ("settings.json.tmp-" + std::to_string(gone));
  const fs::path live = dir_ / ("settings.json.tmp-" + std::to_string(::getppid()));
  const fs::path other = dir_ / ("other.json.tmp-" + std::to_string(gone));
  for (const auto& p : {stale, live, other}) std::ofstream(p) << "{";
  SettingsStore store(file_, center_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(SettingsStoreTest, UnknownKeysAreKeptWhenTheFileIsRewritten) {
  writeFile(R"({"Some Future Key": {"nested": [1, 2]}, "Connection Method": 1})");
  SettingsStore store(file_, center_);
  store.set("Connection Method", 2);
  const json onDisk = readFile();
  EXPECT_EQ(2, onDisk["Connection Method"]);
  EXPECT_EQ((json{{"nested", {1, 2}}}), onDisk["Some Future Key"]);
}

TEST_F(SettingsStoreTest, ACorruptFileIsMovedAsideAndTheDefaultsAreUsed) {
  for (const std::string text : {"{\"Connection Method\": 4", "[1, 2, 3]", "", "\xff\xfe garbage"}) {
    SCOPED_TRACE(text);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFile(text);
    ConsoleLog::Capture capture;
    SettingsStore store(file_, center_);
    store.registerDefaults({{"Connection Method", 0}});
    EXPECT_EQ(0, store.integer("Connection Method"));
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_NE(std::string::npos, capture.lines()[0].find("moved it to"));
    EXPECT_FALSE(fs::exists(file_));
    int asides = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("settings.json.corrupt-")) ++asides;
    }
    EXPECT_EQ(1, asides);
    EXPECT_TRUE(store.set("Connection Method", 1));
    EXPECT_EQ(1, readFile()["Connection Method"]);
  }
}

TEST_F(SettingsStoreTest, AFailedSaveSaysSoAndKeepsTheValueInEffect) {
  const fs::path blocked = dir_ / "not-a-folder";
  std::ofstream(blocked) << "x";
  ConsoleLog::Capture capture;
  SettingsStore store(blocked / "settings.json", center_);
  EXPECT_FALSE(store.set("Connection Method", 2));
  EXPECT_EQ(2, store.integer("Connection Method"));
  EXPECT_EQ(1u, capture.lines().size());
}

// A process killed at any moment of a write leaves the old or the new file, never a torn one.
TEST_F(SettingsStoreTest, AKillDuringAWriteLeavesTheOldOrTheNewFile) {
  const json small = json::array({"small"});
  json big = json::array();
  for (int i = 0; i < 4096; ++i) big.push_back("Input label number " + std::to_string(i));
  {
    SettingsStore seed(file_, center_);
    seed.set("Input Labels", small);
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      NotificationCenter own;
      SettingsStore store(file_, own);
      for (int i = 0;; ++i) store.set("Input Labels", i % 2 ? small : big);
    }
    usleep(1000 + random() % 20000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const json onDisk = readFile();
    ASSERT_TRUE(onDisk["Input Labels"] == small || onDisk["Input Labels"] == big) << "round " << round;
  }
}

}  // namespace
}  // namespace zirido
