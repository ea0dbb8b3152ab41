#include "app/core/PluginLoader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/CoreApplication.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

class PluginLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    folder_ = dir_.path() / "Plugins";
    fs::create_directories(folder_);
  }
  void TearDown() override { ConsoleLog::setEchoToStderr(true); }
  void install(const char* built, const std::string& name) { fs::copy_file(built, folder_ / name); }

  test::TempDir dir_;
  fs::path folder_;
  NotificationCenter center_;
  ConsoleLog::Capture log_;
};

TEST_F(PluginLoaderTest, AValidPlugInIsDrivenThroughTheThirteenOperations) {
  install(TEST_PLUGIN_VALID_PATH, "Test Router.so");
  int posts = 0;
  auto token = center_.addObserver("Matrix Changed", nullptr, [&](const Notification&) { ++posts; });
  PluginLoader loader(center_);
  auto driver = loader.load(folder_, "Test Router");
  ASSERT_NE(nullptr, driver);
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(8, driver->numberOfInputs());
  EXPECT_EQ(4, driver->numberOfOutputs());
  driver->setAddress(-12);
  EXPECT_EQ(-12, driver->address());
  driver->refresh();  // closed: nothing posted
  EXPECT_EQ(0, posts);

  EXPECT_FALSE(driver->openPort("bad"));
  EXPECT_TRUE(log_.contains("Test router cannot open port bad"));  // the plug-in logs through the host
  EXPECT_TRUE(driver->openPort("good"));
  EXPECT_TRUE(driver->isOpen());
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(1, posts);  // "Matrix Changed" from inside the plug-in reached this centre

  driver->ziridoOutput(3, 7);
  EXPECT_EQ(7, driver->outputState(3));
  EXPECT_EQ(-1, driver->outputState(1024));
  EXPECT_TRUE(log_.contains("Test router switched output 3 to input 7 at address -12"));
  EXPECT_EQ(2, posts);
  driver->closePort();
  EXPECT_FALSE(driver->isOpen());
  EXPECT_TRUE(driver->isConnected());  // closing keeps the last answer
}

TEST_F(PluginLoaderTest, TheLastEntryWithTheNameWinsWhateverItsExtension) {
  install(TEST_PLUGIN_NO_FACTORY_PATH, "Router.abc");
  install(TEST_PLUGIN_VALID_PATH, "Router.so");
  install(TEST_PLUGIN_VALID_PATH, "router.zzz");  // another name: case matters
  PluginLoader loader(center_);
  EXPECT_NE(nullptr, loader.load(folder_, "Router"));
  EXPECT_EQ((std::vector<std::string>{"Router", "router"}), PluginLoader::availableNames(folder_));

  install(TEST_PLUGIN_NO_FACTORY_PATH, "Router.zz");
  EXPECT_EQ(nullptr, loader.load(folder_, "Router"));
  EXPECT_TRUE(log_.contains("Cannot load plugin '" + (folder_ / "Router.zz").string() + "': it has no driver factory"));
}

TEST_F(PluginLoaderTest, BrokenPlugInsAndFoldersGiveOneLineAndNoDriver) {
  install(TEST_PLUGIN_WRONG_VERSION_PATH, "Old.so");
  install(TEST_PLUGIN_NULL_FACTORY_PATH, "Empty.so");
  std::ofstream(folder_ / "Notes.txt") << "not a plug-in";
  fs::create_directories(folder_ / "Folder.so");
  struct Case {
    fs::path folder;
    std::string name;
    std::string line;  // the start of the one console line
  };
  const Case cases[] = {
      {folder_, "Old", "Cannot load plugin '" + (folder_ / "Old.so").string() +
                           "': it was built for plug-in interface 999, this program needs " +
                           std::to_string(ZIRIDO_PLUGIN_API_VERSION)},
      {folder_, "Empty", "Cannot load plugin '" + (folder_ / "Empty.so").string() + "': its driver factory made no driver"},
      {folder_, "Notes", "Cannot load plugin '" + (folder_ / "Notes.txt").string() + "': "},
      {folder_, "Folder", "Cannot load plugin '" + (folder_ / "Folder.so").string() + "': "},
      {folder_, "Absent", "Cannot find plugin named 'Absent'"},
      {dir_.path() / "missing", "Old", "Cannot find plugin named 'Old'"},
  };
  PluginLoader loader(center_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    EXPECT_EQ(nullptr, loader.load(c.folder, c.name));
    ASSERT_EQ(1u, log_.lines().size());
    EXPECT_EQ(0u, log_.lines()[0].rfind(c.line, 0)) << log_.lines()[0];
  }
}

TEST_F(PluginLoaderTest, TheControllerLoadsThePlugInWithTheSerialSettings) {
  install(TEST_PLUGIN_VALID_PATH, "Test Router.so");
  std::ofstream(dir_.path() / "settings.json")
      << R"({"Connection Method": 0, "Matrix Type Name": "Test Router", "Serial Port Name": "good", "Serial Address": 5})";
  test::RecordingView view;
  test::RecordingAlerts alerts;
  test::LoopThread loopThread;
  {
    CoreApplication app(loopThread.loop, dir_.path() / "settings.json", view, alerts, center_);
    app.controller().setPluginFolder(folder_);
    app.controller().setOpenDelay(std::chrono::milliseconds(0));
    app.start();
    for (int i = 0; i < 400 && app.controller().connectionMethod() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loopThread.drain();
    EXPECT_TRUE(log_.contains("Number of inputs = 8, number of outputs = 4"));
    auto driver = app.controller().matrixZiridoer();
    ASSERT_NE(nullptr, driver);
    EXPECT_EQ(5, driver->address());
    EXPECT_TRUE(driver->isOpen());
    EXPECT_EQ(4, app.controller().numberOfRowsInTableView());
    loopThread.sync([&] { EXPECT_EQ("Connected", view.statuses.back().first); });
    (*app.controller().outputs())[1]->setInput(3);
    EXPECT_TRUE(log_.contains("Test router switched output 1 to input 2 at address 5"));
  }
  // Termination closed the port and dropped the driver before the module went away.
  EXPECT_TRUE(log_.contains("********** TESSARAY ZIRIDO STOPPED (v. " + ApplicationDelegate::versionString() + ") **********"));
}

}  // namespace
}  // namespace zirido
