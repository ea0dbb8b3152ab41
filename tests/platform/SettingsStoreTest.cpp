#include "app/platform/SettingsStore.hpp"

#include <gtest/gtest.h>
#include <signal.h>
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
  SettingsStore store(file_, center_);
  std::vector<bool> onDiskWhenNotified;
  auto token = center_.addObserver(SettingsStore::kDidChangeNotification, &store, [&](const Notification& n) {
    EXPECT_EQ(&store, n.object);
    onDiskWhenNotified.push_back(readFile().contains("Input Labels"));
  });
  store.set("Input Labels", json::array({"A", "B"}));
  store.set("Input Labels", json::array({"A", "B"}));  // the same value is a write all the same
  store.remove("Input Labels");
  EXPECT_EQ((std::vector<bool>{true, true, false}), onDiskWhenNotified);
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
  EXPECT_FALSE(store.boolList("Output Accesses").has_value());
  EXPECT_FALSE(store.stringList("Input Labels").has_value());
  EXPECT_TRUE(store.boolean("Flag"));
  EXPECT_EQ((std::vector<bool>{true, false}), store.boolList("Good Accesses"));
  EXPECT_FALSE(store.stringList("Connection Method").has_value());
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
