/*
 * Tests ApplicationDelegate against a SettingsStore and a NotificationCenter held by the fixture,
 * with the settings file in a temporary folder. They cover the defaults it registers, and how a
 * label is chosen among the operator's stored list, the router's own name and the numbered
 * default. They also check label reads on another thread during writes, how setting a label writes
 * back the list, and which connection settings make a found or removed Kumo device post a
 * connection change. Tests that need a router build a CoreApplication on a LoopThread, hand its
 * controller a ScriptedDriver directly and take it away again before the application is destroyed.
 */
#include "app/core/ApplicationDelegate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <thread>

#include "app/core/CoreApplication.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

using nlohmann::json;

class DelegateTest : public ::testing::Test {
 protected:
  // The delegate's log lines stay off stderr during each test, and echo is restored afterwards so
  // later tests see the usual console.
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  void TearDown() override { ConsoleLog::setEchoToStderr(true); }
  // Each call overwrites the same settings.json; the temporary stream is destroyed at the end of
  // the statement, so the file is complete before the returned path is handed to a store.
  std::filesystem::path settingsWith(const json& content) {
    std::ofstream(dir_.path() / "settings.json") << content.dump();
    return dir_.path() / "settings.json";
  }
  test::TempDir dir_;
  NotificationCenter center_;
};

TEST_F(DelegateTest, FreshSettingsAnswerTheRegisteredDefaults) {
  // The store sits over a file that does not exist yet; the values checked below are answered once
  // the delegate has been built over it.
  SettingsStore settings(dir_.path() / "settings.json", center_);
  ApplicationDelegate delegate(settings, center_);
  EXPECT_EQ(0, settings.integer(keys::kConnectionMethod));
  EXPECT_EQ("KeySerial1", settings.string(keys::kSerialPortName));
  EXPECT_FALSE(settings.string(keys::kMatrixTypeName).has_value());
  EXPECT_FALSE(settings.string(keys::kVideohubStaticIPAddress).has_value());
  EXPECT_EQ(0, settings.integer(keys::kSerialAddress));
  EXPECT_EQ("", settings.string(keys::kTcpServerName));
  EXPECT_EQ(2028, settings.integer(keys::kHTTPPortNumber));
  // gethostname is given one byte less than the buffer so the zeroed last byte always ends the
  // string; a trailing ".local" (6 characters) is cut, so "studio.local" is expected as "studio".
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string expected = host;
  if (expected.ends_with(".local")) expected.resize(expected.size() - 6);
  EXPECT_EQ(expected, settings.string(keys::kNetServiceName));
  EXPECT_EQ(expected, defaultNetServiceName());
  const auto inputs = settings.stringList(keys::kInputLabels);
  ASSERT_TRUE(inputs.has_value());
  // The default lists hold 1024 entries whose texts are 1-based, so index 0 reads "Input 1" and
  // index 1023 reads "Input 1024".
  ASSERT_EQ(1024u, inputs->size());
  EXPECT_EQ("Input 1", inputs->front());
  EXPECT_EQ("Input 1024", inputs->back());
  EXPECT_EQ("Output 1024", settings.stringList(keys::kOutputLabels)->back());
  EXPECT_EQ(std::vector<bool>(1024, true), settings.boolList(keys::kOutputAccesses));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.json"));  // defaults are not written

  // Without a router the questions answer nothing.
  EXPECT_FALSE(delegate.isConnected());
  // -1 is what the delegate answers for the method while it has no controller, unlike the stored
  // method 0 above.
  EXPECT_EQ(-1, delegate.connectionMethod());
  EXPECT_EQ(0, delegate.numberOfInputs());
  EXPECT_EQ(0, delegate.numberOfOutputs());
  EXPECT_TRUE(delegate.outputs().empty());
  // Even with no router the label comes from the default list, index 2 giving "Input 3".
  EXPECT_EQ("Input 3", delegate.inputLabelAtIndex(2));
}

TEST_F(DelegateTest, TheRoutersNameShowsOnlyWhileTheOperatorsLabelIsTheDefault) {
  test::RecordingView view;
  test::RecordingAlerts alerts;
  test::LoopThread loopThread;
  // Method 1 is stored so the application's settings name a connection, but the driver is set on
  // the controller by hand below, without going through the registry.
  CoreApplication app(loopThread.loop, settingsWith({{"Connection Method", 1}}), view, alerts, center_);
  auto driver = std::make_shared<test::ScriptedDriver>(center_);
  // Names are given only for indices 2 to 4; index 5 lies past the driver's list, where it answers
  // no name.
  driver->setRouterInputName(2, "Camera 3");
  driver->setRouterInputName(3, "-");
  driver->setRouterInputName(4, "");
  app.delegate().setController(&app.controller());
  app.controller().setMatrixZiridoer(driver);
  auto& d = app.delegate();
  EXPECT_EQ("Camera 3", d.inputLabelAtIndex(2));
  // Indices 3, 4 and 5 all fall back to the numbered default: "-" and "" count as no name, and 5
  // has none at all.
  EXPECT_EQ("Input 4", d.inputLabelAtIndex(3));  // "-" means no name
  EXPECT_EQ("Input 5", d.inputLabelAtIndex(4));
  EXPECT_EQ("Input 6", d.inputLabelAtIndex(5));
  EXPECT_EQ("Output 3", d.outputLabelAtIndex(2));
  // Label writes run on the main loop through sync, which returns only after the write is done, so
  // the read on the next line sees it.
  loopThread.sync([&] { d.setInputLabel("Studio A", 2); });
  EXPECT_EQ("Studio A", d.inputLabelAtIndex(2));
  loopThread.sync([&] { d.setInputLabel("", 2); });
  EXPECT_EQ("", d.inputLabelAtIndex(2));  // an empty label of the operator wins too
  loopThread.sync([&] { d.setInputLabel("Input 3", 2); });
  // The stored label equals the default text for index 2 again, which counts as unset, so the
  // router's "Camera 3" shows once more.
  EXPECT_EQ("Camera 3", d.inputLabelAtIndex(2));  // typing the default text gives the router's name back
  // Indices outside the lists still get a numbered default built from index + 1: -1 gives "Input
  // 0" and 1024 gives "Input 1025".
  EXPECT_EQ("Input 0", d.inputLabelAtIndex(-1));
  EXPECT_EQ("Input 1025", d.inputLabelAtIndex(1024));
  // The driver is taken off the controller before the application and loop thread are destroyed.
  app.controller().setMatrixZiridoer(nullptr);
}

// Past a stored list shorter than the router, the label is the default, not the router's name.
TEST_F(DelegateTest, PastAShortStoredListTheLabelIsTheDefault) {
  // Stored input labels are "Mic" and the default text "Input 2"; the driver names inputs 0 to 3
  // "Router 1" to "Router 4".
  test::RecordingView view;
  test::RecordingAlerts alerts;
  test::LoopThread loopThread;
  CoreApplication app(loopThread.loop, settingsWith({{"Connection Method", 1}, {"Input Labels", {"Mic", "Input 2"}}}),
                      view, alerts, center_);
  auto driver = std::make_shared<test::ScriptedDriver>(center_);
  for (int i = 0; i < 4; ++i) driver->setRouterInputName(i, "Router " + std::to_string(i + 1));
  app.delegate().setController(&app.controller());
  app.controller().setMatrixZiridoer(driver);
  auto& d = app.delegate();
  // Traced: index 0 is the operator's "Mic"; index 1 is stored as its default text, so "Router 2"
  // shows; indices 2 and 3 lie past the two stored entries and give "Input 3" and "Input 4"
  // despite the router's names.
  EXPECT_EQ("Mic", d.inputLabelAtIndex(0));
  EXPECT_EQ("Router 2", d.inputLabelAtIndex(1));  // stored as the default text
  EXPECT_EQ("Input 3", d.inputLabelAtIndex(2));   // past the stored list
  EXPECT_EQ("Input 4", d.inputLabelAtIndex(3));
  app.controller().setMatrixZiridoer(nullptr);
}

// REST threads read labels while the main loop writes them (the ThreadSanitizer pass sees a
// missing lock; here a torn read would show as a label that was never written).
TEST_F(DelegateTest, LabelsAreReadOnOtherThreadsWhileTheyAreWritten) {
  // Only index 0 is stored, holding the first of the two texts that the writer alternates below.
  SettingsStore settings(settingsWith({{"Input Labels", {"first label of some length"}}}), center_);
  ApplicationDelegate delegate(settings, center_);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> strange{0};
  // The reader counts every label that is neither of the two written texts; any such count means a
  // read saw a partly written string.
  std::thread reader([&] {
    while (!stop) {
      const auto label = delegate.inputLabelAtIndex(0);
      if (label != "first label of some length" && label != "second label, longer than the first one")
        ++strange;
      ++reads;
    }
  });
  // Forty writes alternate the texts, starting (i = 0) with the longer one, so the string changes
  // length on every write.
  for (int i = 0; i < 40; ++i) {
    delegate.setInputLabel(i % 2 ? "first label of some length" : "second label, longer than the first one", 0);
  }
  while (reads < 100) std::this_thread::yield();
  // The preceding wait for at least 100 reads makes the reader overlap the writes even when all
  // forty finish before it is scheduled.
  stop = true;
  reader.join();
  EXPECT_EQ(0, strange.load());
}

TEST_F(DelegateTest, SettingALabelWritesTheWholeListEvenWhenTheStoredOneWasShort) {
  // The output list has two entries, and the input list is stored as a plain string rather than a
  // list.
  SettingsStore settings(settingsWith({{"Output Labels", {"A", "B"}}, {"Input Labels", "not a list"}}), center_);
  // The capture collects the delegate's log lines, two of which are counted after the block.
  ConsoleLog::Capture log;
  {
    // The delegate lives in an inner scope, so the settings are read back after it is destroyed.
    ApplicationDelegate delegate(settings, center_);
    EXPECT_EQ("B", delegate.outputLabelAtIndex(1));
    EXPECT_EQ("Output 3", delegate.outputLabelAtIndex(2));
    EXPECT_EQ("Input 1", delegate.inputLabelAtIndex(0));  // a wrong-typed list reads as none
    // Index 4 on a two-entry list pads indices 2 and 3 with their default texts before "PGM",
    // giving five entries.
    delegate.setOutputLabel("PGM", 4);
    // The wrong-typed input list counts as none, so writing index 0 stores the one-entry list
    // {"Cam"} rather than padding to 1024.
    delegate.setInputLabel("Cam", 0);
    // Neither out-of-range write (1024 and -1) changes the output list checked below, and two log
    // lines are expected in all.
    delegate.setOutputLabel("nowhere", 1024);
    delegate.setOutputLabel("nowhere", -1);
  }
  EXPECT_EQ((std::vector<std::string>{"A", "B", "Output 3", "Output 4", "PGM"}), settings.stringList(keys::kOutputLabels));
  EXPECT_EQ(std::vector<std::string>{"Cam"}, settings.stringList(keys::kInputLabels));
  EXPECT_EQ(2u, log.lines().size());
  // The label copies are made once: a change behind the delegate's back is not seen.
  ApplicationDelegate again(settings, center_);
  // "again" took its label copies when it was constructed, so this later store is not seen and
  // index 0 still reads "A".
  settings.set(keys::kOutputLabels, json::array({"X"}));
  EXPECT_EQ("A", again.outputLabelAtIndex(0));
}

TEST_F(DelegateTest, AKumoDeviceReopensOnlyAKumoChosenBySerialNumber) {
  // Each case pairs stored settings with the number of connection-changed notifications that two
  // found devices and one removal are expected to post: two when method 3 names no device or a
  // serial number, none when it names an address or another method is chosen.
  for (const auto& [settings, expected] : std::vector<std::pair<json, int>>{
           {json{{"Connection Method", 3}}, 2},
           {json{{"Connection Method", 3}, {"Kumo Name", "1KU000123"}}, 2},
           // A router set by its address takes no found device: its link is left alone.
           {json{{"Connection Method", 3}, {"Kumo Name", "127.0.0.1:8080"}}, 0},
           {json{{"Connection Method", 3}, {"Kumo Name", "192.168.1.20"}}, 0},
           {json{{"Connection Method", 0}}, 0},
           {json::object(), 0}}) {
    // A fresh store and delegate per case, both over the same center_, so the observer sees only
    // this case's delegate as the sender.
    SettingsStore store(settingsWith(settings), center_);
    ApplicationDelegate delegate(store, center_);
    // For the empty case the connection method key is removed, so the method is read with nothing
    // stored at all.
    if (settings.empty()) store.remove(keys::kConnectionMethod);
    int changes = 0;
    auto token = center_.addObserver(kConnectionChangedNotification, nullptr, [&](const Notification& n) {
      EXPECT_EQ(&delegate, n.object);
      ++changes;
    });
    delegate.newKumoDeviceFound();
    delegate.newKumoDeviceFound();
    delegate.kumoDeviceRemoved();
    // The dumped settings name the case that failed.
    EXPECT_EQ(expected, changes) << settings.dump();
  }
}

// These answers are read from the class itself, without an instance.
TEST(TessarayZiridoApplication, AnswersItsBaseClass) {
  EXPECT_EQ(0x54535259u, TessarayZiridoApplication::applicationOSType());
  EXPECT_EQ(10, TessarayZiridoApplication::applicationVersion());
  EXPECT_TRUE(TessarayZiridoApplication::showInvolvedDocumentsView());
}

}  // namespace
}  // namespace zirido
