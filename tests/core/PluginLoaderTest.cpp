#include "app/core/PluginLoader.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/CoreApplication.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

#if defined(ZIRIDO_SANITIZE_ADDRESS) || defined(ZIRIDO_SANITIZE_THREAD)
constexpr bool kModulesUnloadWhenClosed = false;
#else
constexpr bool kModulesUnloadWhenClosed = true;
#endif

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

// A plug-in whose driver derives from the variant base class is created through the same
// factory and driven through the same thirteen operations; its deferred calls find it.
TEST_F(PluginLoaderTest, APlugInOfTheVariantBaseClassIsDrivenThroughTheSameOperations) {
  install(TEST_SERIAL_PLUGIN_VALID_PATH, "Serial Router.so");
  std::atomic<int> posts{0};
  auto token = center_.addObserver("Matrix Changed", nullptr, [&](const Notification&) { ++posts; });
  PluginLoader loader(center_);
  auto driver = loader.load(folder_, "Serial Router");
  ASSERT_NE(nullptr, driver) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(driver->isOpen());
  EXPECT_FALSE(driver->isConnected());
  EXPECT_EQ(8, driver->numberOfInputs());
  EXPECT_EQ(4, driver->numberOfOutputs());
  driver->setAddress(-3);
  EXPECT_EQ(-3, driver->address());
  driver->refresh();
  EXPECT_EQ(0, posts);
  EXPECT_FALSE(driver->openPort("bad"));
  ASSERT_TRUE(driver->openPort("good"));
  EXPECT_TRUE(driver->isOpen());
  driver->refresh();
  EXPECT_TRUE(driver->isConnected());
  EXPECT_EQ(1, posts);

  EXPECT_TRUE(driver->ziridoOutput(2, 6));
  EXPECT_EQ(6, driver->outputState(2));
  EXPECT_EQ(-1, driver->outputState(1024));
  EXPECT_TRUE(log_.contains("Test serial router switched output 2 to input 6 at address -3"));
  for (int i = 0; i < 2000 && posts < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log_.contains("Test serial router deferred refresh after output 2"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(log_.contains("Test serial router has no deferred calls"));
  EXPECT_EQ(2, posts);

  driver->closePort();
  EXPECT_FALSE(driver->isOpen());
  EXPECT_TRUE(driver->isConnected());
  ASSERT_TRUE(driver->openPort("good"));
  driver.reset();  // destroying an open driver closes its port first
  EXPECT_EQ(1u, log_.count("Test serial router destroyed"));
  EXPECT_EQ(2u, log_.count("Test serial router closed its port"));
}

TEST_F(PluginLoaderTest, APlugInNamingABaseClassTheProgramDoesNotKnowIsRefusedBeforeItsFactory) {
  install(TEST_SERIAL_PLUGIN_UNKNOWN_BASE_PATH, "Future.so");
  PluginLoader loader(center_);
  EXPECT_EQ(nullptr, loader.load(folder_, "Future"));
  EXPECT_EQ((std::vector<std::string>{"Cannot load plugin '" + (folder_ / "Future.so").string() +
                                      "': its driver has base class 7, which this program does not know"}),
            log_.lines());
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
      {folder_, "Old",
       "Cannot load plugin '" + (folder_ / "Old.so").string() +
           "': it was built for plug-in interface 999, this program needs " +
           std::to_string(ZIRIDO_PLUGIN_API_VERSION)},
      {folder_, "Empty",
       "Cannot load plugin '" + (folder_ / "Empty.so").string() + "': its driver factory made no driver"},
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

// A running router core whose settings name the test plug-in with `portName`.
class PluginControllerTest : public PluginLoaderTest {
 protected:
  void startCore(const std::string& portName) {
    install(TEST_PLUGIN_VALID_PATH, "Test Router.so");
    std::ofstream(dir_.path() / "settings.json")
        << R"({"Connection Method": 0, "Matrix Type Name": "Test Router", "Serial Port Name": ")" << portName
        << R"(", "Serial Address": 5})";
    app_ = std::make_unique<CoreApplication>(loopThread_.loop, dir_.path() / "settings.json", view_, alerts_, center_);
    app_->controller().setPluginFolder(folder_);
    app_->controller().setOpenDelay(std::chrono::milliseconds(0));
    app_->start();
    ASSERT_TRUE(loopThread_.waitUntil([&] {
      auto driver = app_->controller().matrixZiridoer();
      return driver && driver->isOpen();
    })) << ::testing::PrintToString(log_.lines());
    loopThread_.drain();
  }
  // Waits (to end a hang, not to time anything) for a console line.
  bool waitForLine(const std::string& line) {
    return loopThread_.waitUntil([&] { return log_.contains(line); });
  }
  // The position of the first console line that starts with `line`; lines().size() if none.
  std::size_t indexOf(const std::string& line) const {
    const auto lines = log_.lines();
    return static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }) -
        lines.begin());
  }

  test::RecordingView view_;
  test::RecordingAlerts alerts_;
  test::LoopThread loopThread_;
  std::unique_ptr<CoreApplication> app_;
};

TEST_F(PluginControllerTest, TheControllerLoadsThePlugInWithTheSerialSettings) {
  startCore("good");
  EXPECT_TRUE(log_.contains("Number of inputs = 8, number of outputs = 4"));
  auto driver = app_->controller().matrixZiridoer();
  ASSERT_NE(nullptr, driver);
  EXPECT_EQ(5, driver->address());
  EXPECT_EQ(4, app_->controller().numberOfRowsInTableView());
  loopThread_.sync([&] { EXPECT_EQ("Connected", view_.statuses.back().first); });
  (*app_->controller().outputs())[1]->setInput(3);
  EXPECT_TRUE(log_.contains("Test router switched output 1 to input 2 at address 5"));
  driver.reset();
  app_.reset();
  // Termination closed the port and dropped the driver before the module went away.
  const std::size_t closed = indexOf("Test router closed its port");
  const std::size_t destroyed = indexOf("Test router destroyed");
  const std::size_t stopped = indexOf("********** TESSARAY ZIRIDO STOPPED (v. " + ApplicationDelegate::versionString());
  const std::size_t unloaded = indexOf("Test router module unloaded");
  EXPECT_LT(closed, destroyed);
  EXPECT_LT(closed, stopped);
  EXPECT_LT(destroyed, log_.lines().size()) << ::testing::PrintToString(log_.lines());
  // The sanitizers' runtimes may keep a closed module mapped; where it is unmapped, that
  // comes after the driver's end.
  if (kModulesUnloadWhenClosed || unloaded < log_.lines().size()) {
    ASSERT_LT(unloaded, log_.lines().size()) << ::testing::PrintToString(log_.lines());
    EXPECT_LT(destroyed, unloaded);
  }
  EXPECT_EQ(1u, log_.count("Test router closed its port"));
}

// Counts beyond the 1024 bound, or below 0, come in as the nearest bound: a negative count
// once sized the table with a negative number and ended the program.
TEST_F(PluginControllerTest, CountsOutsideTheBoundAreClampedInsteadOfSizingTheTable) {
  startCore("good size=-5x5000");
  auto driver = app_->controller().matrixZiridoer();
  ASSERT_NE(nullptr, driver);
  EXPECT_EQ(0, driver->numberOfInputs());
  EXPECT_EQ(1024, driver->numberOfOutputs());
  EXPECT_EQ(1024, app_->controller().numberOfRowsInTableView());
  EXPECT_EQ(1024u, app_->controller().outputs()->size());

  PluginLoader loader(center_);
  auto other = loader.load(folder_, "Test Router");
  ASSERT_NE(nullptr, other);
  ASSERT_TRUE(other->openPort("good size=2000x-1"));
  EXPECT_EQ(1024, other->numberOfInputs());
  EXPECT_EQ(0, other->numberOfOutputs());
}

// A switch requested over REST (on the test's thread, which has no loop) asks for its refresh
// 50 ms later; the refresh comes from the host's deferred calls, under the driver's lock.
TEST_F(PluginControllerTest, ADeferredRefreshRunsAfterItsDelayFromARestSwitch) {
  startCore("good deferred=50");
  std::atomic<int> posts{0};  // counted on the thread of deferred calls
  auto token = center_.addObserver("Matrix Changed", nullptr, [&](const Notification&) { ++posts; });
  const RestApi api(std::shared_ptr<const RouterQueries>(&app_->delegate(), [](const RouterQueries*) {}), dir_.path());
  const auto start = std::chrono::steady_clock::now();
  const auto answer = api.respond("PUT", "outputs/1", R"({"input": 2})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(std::string::npos, answer->body.find("\"success\": true")) << answer->body;
  EXPECT_TRUE(log_.contains("Test router switched output 1 to input 2 at address 5"));
  EXPECT_FALSE(log_.contains("Test router has no deferred calls"));
  ASSERT_TRUE(waitForLine("Test router deferred refresh after output 1")) << ::testing::PrintToString(log_.lines());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_LT(indexOf("Test router switched output 1"), indexOf("Test router deferred refresh"));
  EXPECT_TRUE(loopThread_.waitUntil([&] { return posts > 0; })) << "the deferred refresh posts Matrix Changed";
}

TEST_F(PluginControllerTest, ADeferredRefreshNeverRunsAfterItsDriverIsGone) {
  startCore("good deferred=100");
  const RestApi api(std::shared_ptr<const RouterQueries>(&app_->delegate(), [](const RouterQueries*) {}), dir_.path());
  ASSERT_TRUE(api.respond("PUT", "outputs/0", R"({"input": 3})").has_value());
  ASSERT_TRUE(log_.contains("Test router switched output 0 to input 3 at address 5"));
  // A change of the connection settings destroys the driver and makes a new one.
  loopThread_.sync([&] { app_->controller().connectionChanged(); });
  ASSERT_TRUE(waitForLine("Test router destroyed"));
  ASSERT_TRUE(loopThread_.waitUntil([&] {
    auto driver = app_->controller().matrixZiridoer();
    return driver && driver->isOpen();
  }));
  // The new driver's deferred refresh is due later than the old one's; the host runs them in
  // the order they are due, so once it has run, the old one would have run too.
  ASSERT_TRUE(api.respond("PUT", "outputs/1", R"({"input": 1})").has_value());
  ASSERT_TRUE(waitForLine("Test router deferred refresh after output 1")) << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(log_.contains("Test router deferred refresh after output 0")) << ::testing::PrintToString(log_.lines());
}

// Operations are serialised per driver: a REST switch arriving while the main loop's switch
// is still inside the driver waits for it.
TEST_F(PluginLoaderTest, OneDriverCalledFromTwoThreadsAtOnceIsEnteredByOneAtATime) {
  install(TEST_PLUGIN_VALID_PATH, "Test Router.so");
  PluginLoader loader(center_);
  auto driver = loader.load(folder_, "Test Router");
  ASSERT_NE(nullptr, driver);
  ASSERT_TRUE(driver->openPort("good overlap"));
  std::thread first([&] { driver->ziridoOutput(0, 1); });
  for (int i = 0; i < 2000 && !log_.contains("Test router inside a switch (1)"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  driver->ziridoOutput(1, 2);
  first.join();
  EXPECT_FALSE(log_.contains("Test router entered twice"));
  EXPECT_TRUE(log_.contains("Test router switched output 0 to input 1 at address 0"));
  EXPECT_TRUE(log_.contains("Test router switched output 1 to input 2 at address 0"));
}

TEST_F(PluginLoaderTest, AnExceptionFromThePlugInEndsAtTheHostWithOneLine) {
  install(TEST_PLUGIN_VALID_PATH, "Test Router.so");
  PluginLoader loader(center_);
  auto driver = loader.load(folder_, "Test Router");
  ASSERT_NE(nullptr, driver);
  log_.clear();
  EXPECT_FALSE(driver->openPort("good throw"));  // its first refresh throws
  EXPECT_EQ((std::vector<std::string>{"Plug-in driver threw an exception in openPort: (test router refresh)"}),
            log_.lines());
  log_.clear();
  driver->refresh();
  driver->ziridoOutput(0, 1);
  EXPECT_EQ(
      (std::vector<std::string>{"Plug-in driver threw an exception in refresh (test router refresh)",
                                "Plug-in driver threw an exception in ziridoOutput:toInput: (test router switch)"}),
      log_.lines());
  driver->closePort();
  EXPECT_FALSE(driver->isOpen());
}

// The factory refuses a host table that lacks services the plug-in was built with, saying so,
// rather than making a driver whose "Matrix Changed" would go nowhere.
TEST_F(PluginLoaderTest, TheFactoryRefusesAHostTableSmallerThanItNeeds) {
  void* handle = ::dlopen(TEST_PLUGIN_VALID_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << ::dlerror();
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(handle, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  ASSERT_NE(nullptr, factory);
  PluginLoader loader(center_);
  ZiridoHostServices older = loader.hostServices();
  older.structSize = offsetof(ZiridoHostServices, deferCall);  // the table of interface 1
  EXPECT_EQ(nullptr, factory(&older));
  EXPECT_EQ((std::vector<std::string>{"The program offers " + std::to_string(older.structSize) +
                                      " bytes of plug-in host services, this plug-in needs " +
                                      std::to_string(sizeof(ZiridoHostServices)) + ": no driver"}),
            log_.lines());
  EXPECT_EQ(nullptr, factory(nullptr));
  std::unique_ptr<CMatrixZiridoer> driver(factory(&loader.hostServices()));
  EXPECT_NE(nullptr, driver);
  driver.reset();
  ::dlclose(handle);
}

}  // namespace
}  // namespace zirido
