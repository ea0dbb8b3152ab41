#pragma once
// A serial driver tested in-process: the kit's host services installed, `router-sim serial
// <name>` behind the link "sim-port" (listed as the only serial port), the driver's "Matrix
// Changed" posts counted and the console captured.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido::plugintest {

template <typename Base = ::testing::Test>
class SimulatedPortFixture : public Base {
 protected:
  void SetUp() override { serialtest::installKitHost(); }

  // Starts the simulator with `arguments` ("serial", its name, its options) on the link.
  void startSimWith(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--link", link_.string()});
    sim_ = std::make_unique<serialtest::RouterSim>(std::move(arguments));
    ASSERT_TRUE(sim_->waitUntilReady());
  }

  // `driver`, its "Matrix Changed" posts counted in `posted_` from zero.
  template <typename Driver>
  std::unique_ptr<Driver> counted(std::unique_ptr<Driver> driver) {
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver.get(),
                                                             [this](const Notification&) { ++posted_; });
    posted_ = 0;
    return driver;
  }

  serialtest::TempDir dir_;
  std::filesystem::path link_ = dir_ / "sim-port";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string()};
  std::unique_ptr<serialtest::RouterSim> sim_;
  ObserverToken token_;
  int posted_ = 0;
  ConsoleLog::Capture log_;
};

}  // namespace zirido::plugintest
