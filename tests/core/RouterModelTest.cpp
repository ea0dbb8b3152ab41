#include <gtest/gtest.h>

#include <regex>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/core/CoreTestSupport.hpp"

namespace zirido {
namespace {

TEST(MatrixZiridoer, ANewBaseDriverIsClosedEmptyAndRoutesEveryOutputToTheFirstInput) {
  NotificationCenter center;
  int posts = 0;
  auto token = center.addObserver(kMatrixChangedNotification, nullptr, [&](const Notification&) { ++posts; });
  MatrixZiridoer driver(center);
  EXPECT_FALSE(driver.isOpen());
  EXPECT_FALSE(driver.isConnected());
  EXPECT_EQ(0, driver.numberOfInputs());
  EXPECT_EQ(0, driver.numberOfOutputs());
  EXPECT_EQ(0, driver.address());
  for (std::int32_t o = 0; o < kMaxPorts; ++o) ASSERT_EQ(0, driver.outputState(o)) << o;
  // Outside the table there is nothing to read, rather than memory past it.
  EXPECT_EQ(-1, driver.outputState(-1));
  EXPECT_EQ(-1, driver.outputState(kMaxPorts));

  EXPECT_FALSE(driver.openPort("anything"));
  EXPECT_FALSE(driver.openPortWithIPAddress("127.0.0.1"));
  driver.closePort();
  driver.refresh();
  driver.ziridoOutput(1, 2);
  EXPECT_EQ(0, driver.outputState(1));
  EXPECT_EQ(0, posts);
  EXPECT_FALSE(driver.inputLabelAtIndex(0).has_value());

  for (std::int32_t address : {7, -3, INT32_MAX, INT32_MIN}) {
    driver.setAddress(address);
    EXPECT_EQ(address, driver.address());
  }
}

TEST(MatrixZiridoer, CountsAndRoutingStayInsideTheTable) {
  test::ScriptedDriver driver;
  driver.setSize(5000, -4);
  EXPECT_EQ(kMaxPorts, driver.numberOfInputs());
  EXPECT_EQ(0, driver.numberOfOutputs());
  driver.route(kMaxPorts, 3);  // ignored, never written past the end
  driver.route(-1, 3);
  driver.route(kMaxPorts - 1, 9);
  EXPECT_EQ(9, driver.outputState(kMaxPorts - 1));
}

TEST(MatrixZiridoerOutput, SetInputLogsZeroBasedNumbersSwitchesAndCaches) {
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture capture;
  auto driver = std::make_shared<test::ScriptedDriver>();
  driver->setSize(8, 8);
  driver->setRouterConnected(true);
  MatrixZiridoerOutput output(driver, 4);
  EXPECT_EQ(0, output.inputAsInt());
  EXPECT_EQ(1, output.input());

  output.setInput(3);
  ASSERT_EQ(2u, capture.lines().size());
  EXPECT_EQ("Asked to switch output 4 (from REST or AppleScript) from input 0 to input 2", capture.lines()[0]);
  EXPECT_TRUE(std::regex_match(capture.lines()[1],
                               std::regex(R"(Ziridoing output 4 \(from REST or AppleScript\) took \d+\.\d{6}s)")))
      << capture.lines()[1];
  EXPECT_EQ((std::vector<std::pair<int, int>>{{4, 2}}), driver->switches);
  EXPECT_EQ(2, output.inputAsInt());
  EXPECT_EQ(3, output.input());

  output.setInputAsInt(6);  // the cache only
  EXPECT_EQ(7, output.input());
  EXPECT_EQ(1u, driver->switches.size());
  ConsoleLog::setEchoToStderr(true);
}

TEST(MatrixZiridoerOutput, AnOutputWhoseDriverIsGoneSwitchesNothingAndDoesNotCrash) {
  ConsoleLog::setEchoToStderr(false);
  std::weak_ptr<test::ScriptedDriver> gone;
  MatrixZiridoerOutput output([&] {
    auto driver = std::make_shared<test::ScriptedDriver>();
    driver->setRouterConnected(true);
    gone = driver;
    return MatrixZiridoerOutput(driver, 1);
  }());
  EXPECT_TRUE(gone.expired());
  const auto result = output.setInput(2);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(kRouterNotConnectedError, result.error);
  EXPECT_EQ(0, output.inputAsInt());
  ConsoleLog::setEchoToStderr(true);
}

// A switch that does not reach the router is never reported, nor cached, as made.
TEST(MatrixZiridoerOutput, SwitchOutcomes) {
  struct Case {
    const char* name;
    bool connected;
    bool driverAccepts;
    bool success;
    const char* error;
    std::int32_t cachedAfter;
    std::size_t switchesSent;
    const char* lastLine;
  };
  const Case cases[] = {
      {"made", true, true, true, "", 5, 1, "Ziridoing output 2 (from REST or AppleScript) took"},
      {"not connected", false, true, false, kRouterNotConnectedError, 3, 0,
       "Not switching output 2: the router is not connected"},
      {"driver failed", true, false, false, kSwitchFailedError, 3, 1, "Switching output 2 to input 5 failed"},
  };
  ConsoleLog::setEchoToStderr(false);
  for (const auto& c : cases) {
    ConsoleLog::Capture capture;
    auto driver = std::make_shared<test::ScriptedDriver>();
    driver->setSize(8, 8);
    driver->setRouterConnected(c.connected);
    driver->switchResult = c.driverAccepts;
    MatrixZiridoerOutput output(driver, 2);
    output.setInputAsInt(3);
    const auto result = output.switchToInput(5);
    EXPECT_EQ(c.success, result.success) << c.name;
    EXPECT_EQ(c.success, static_cast<bool>(result)) << c.name;
    EXPECT_EQ(c.error, result.error) << c.name;
    EXPECT_EQ(c.cachedAfter, output.inputAsInt()) << c.name;
    EXPECT_EQ(c.switchesSent, driver->switches.size()) << c.name;
    ASSERT_FALSE(capture.lines().empty()) << c.name;
    EXPECT_TRUE(capture.lines().back().starts_with(c.lastLine)) << c.name << ": " << capture.lines().back();
  }
  ConsoleLog::setEchoToStderr(true);
}

}  // namespace
}  // namespace zirido
