#include "tests/plugins/PluginCaseTable.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "tests/plugin-kit/DriverTestKit.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido::plugintest {

std::vector<PluginCase> withPacedPass(std::vector<PluginCase> cases) {
  // gtest keeps the names as given: they live as long as the program.
  static std::deque<std::string> names;
  const auto silent = [](const std::vector<std::string>& words, const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  const std::size_t count = cases.size();
  for (std::size_t i = 0; i < count; ++i) {
    PluginCase paced = cases[i];
    // A router that sends nothing, or a reply cut short that the driver waits out, gives the
    // paced pass nothing new to find.
    if (silent(paced.controls, "silent") || silent(paced.simOptions, "--silent") ||
        silent(paced.simOptions, "--short-reply") ||
        std::any_of(paced.controls.begin(), paced.controls.end(),
                    [](const std::string& control) { return control.starts_with("short"); }))
      continue;
    paced.simOptions.push_back("--pace");
    paced.name = names.emplace_back(std::string(paced.name) + "_paced").c_str();
    cases.push_back(std::move(paced));
  }
  return cases;
}

void runPluginCase(const std::string& matrixTypeName, const std::string& simulator, const PluginCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.call);
  ConsoleLog::setEchoToStderr(false);
  serialtest::TempDir dir;
  const auto link = dir / "sim-port";
  serialtest::ScopedEnv sysfs{"ZIRIDO_SERIAL_SYSFS_DIR", dir.path().string()};
  serialtest::ScopedEnv extra{"ZIRIDO_EXTRA_SERIAL_PORTS", link.string()};
  std::vector<std::string> arguments{"serial", simulator, "--link", link.string()};
  arguments.insert(arguments.end(), c.simOptions.begin(), c.simOptions.end());
  serialtest::RouterSim sim(arguments);
  ASSERT_TRUE(sim.waitUntilReady());

  PluginModule module(matrixTypeName);
  ASSERT_NE(module.handle(), nullptr) << ::dlerror();
  auto driver = module.create();
  ASSERT_NE(driver, nullptr);
  int posted = 0;
  auto token = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver.get(),
                                                               [&](const Notification&) { ++posted; });
  ConsoleLog::Capture log;
  driver->setAddress(c.address);
  ASSERT_TRUE(driver->openPort("sim-port"));
  ASSERT_TRUE(sim.sync().has_value());
  for (const auto& control : c.controls) ASSERT_TRUE(sim.control(control)) << control;
  log.clear();
  posted = 0;
  const std::size_t seenBefore = sim.seen().size();

  std::istringstream call(c.call);
  std::string verb;
  std::int32_t output = 0;
  std::int32_t input = 0;
  call >> verb >> output >> input;
  if (verb == "switch") {
    EXPECT_EQ(driver->ziridoOutput(output, input), c.result);
  } else {
    ASSERT_EQ(verb, "refresh");
    driver->refresh();
  }
  if (c.hangsUp) {
    EXPECT_TRUE(sim.nextLineStartingWith("hangup").has_value());
  } else {
    EXPECT_TRUE(sim.sync().has_value());
  }
  std::vector<std::string> frames;
  for (std::size_t i = seenBefore; i < sim.seen().size(); ++i) {
    if (sim.seen()[i].starts_with("rx ")) frames.push_back(sim.seen()[i]);
  }
  EXPECT_EQ(frames, c.frames);
  std::vector<std::int32_t> states;
  for (std::int32_t o = 0; o < driver->numberOfOutputs(); ++o) states.push_back(driver->outputState(o));
  EXPECT_EQ(states, c.states);
  EXPECT_EQ(driver->isConnected(), c.connected);
  EXPECT_EQ(log.lines(), c.log);
  EXPECT_EQ(posted, c.posts);
  EXPECT_EQ(driver->isOpen(), c.stillOpen);
  token.reset();
}

void checkRecordedSession(const std::string& file, const std::vector<std::string>& simulator,
                          const std::function<std::unique_ptr<CMatrixZiridoer>()>& makeDriver) {
  SCOPED_TRACE(file);
  serialtest::installKitHost();
  serialtest::TempDir dir;
  const auto link = dir / "sim-port";
  serialtest::ScopedEnv sysfs{"ZIRIDO_SERIAL_SYSFS_DIR", dir.path().string()};
  serialtest::ScopedEnv extra{"ZIRIDO_EXTRA_SERIAL_PORTS", link.string()};
  EXPECT_EQ(drivertest::checkRecordedSession(std::string(ZIRIDO_TRANSCRIPT_DIR) + "/" + file, makeDriver, simulator,
                                             link.string()),
            std::vector<std::string>{});
}

}  // namespace zirido::plugintest
