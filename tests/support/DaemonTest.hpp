#pragma once
// The fixture of the tests that run the headless program beside a simulated router and speak
// to it through its REST API (the helpers of HeadlessDaemon.hpp): startDaemon() runs it on
// settings of the test's own, its HTTP server on httpPort_; at the end of the test (or at
// stopDaemon()) it is asked to stop, and it must then end cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessDaemon.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido::test {

class DaemonTest : public ::testing::Test {
 protected:
  // Stops the one running, then starts the program on `settings` and "HTTPPortNumber".
  void startDaemon(nlohmann::json settings, const std::vector<std::string>& env = {}) {
    stopDaemon();
    settings["HTTPPortNumber"] = httpPort_;
    daemon_ = std::make_unique<HeadlessDaemon>(settings_, settings, outputDir_.path(), env);
  }

  void stopDaemon() {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->err();
    daemon_.reset();
  }

  void TearDown() override { stopDaemon(); }

  TempDir dir_;
  TempDir outputDir_;
  std::filesystem::path settings_ = dir_.path() / "settings.json";
  int httpPort_ = freeLoopbackPort();
  std::unique_ptr<HeadlessDaemon> daemon_;
};

}  // namespace zirido::test
