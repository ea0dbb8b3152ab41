#pragma once
// What the tests of several serial plug-ins share: the plug-in module opened from bin/Plugins
// as the application opens it, a fixture that drives its driver against `router-sim serial
// <name>` on a pseudo-terminal, a control panel's exchange on the simulator's port, and the
// headless program's REST API.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/plugins/PluginTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido::plugintest {

namespace fs = std::filesystem;

using serialtest::kCommandFailed;
using serialtest::kOpenFailed;
using serialtest::kPortGone;

// "2e 53 56" for ".SV": the simulator's transcript form of text sent on the wire.
inline std::string hexOf(const std::string& text) {
  std::string hex;
  char buffer[4];
  for (const unsigned char c : text) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    if (!hex.empty()) hex += ' ';
    hex += buffer;
  }
  return hex;
}

// Writes `bytes` to the serial port behind `link`, as a control panel on the router's line
// would, and returns the first `replyLength` bytes of the answer (fewer when they did not come
// within a second).
inline std::string panelExchange(const fs::path& link, const std::string& bytes, std::size_t replyLength) {
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct termios raw {};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  std::string reply;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (reply.size() < replyLength && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, replyLength - reply.size()));
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A plug-in's driver, made through its module's factory, against `router-sim serial <sim>`
// behind the link "sim-port"; counts its "Matrix Changed" posts and captures the console.
class SerialPluginTest : public ::testing::Test {
 protected:
  SerialPluginTest(std::string pluginName, std::string simName) : module_(pluginName), simName_(std::move(simName)) {}

  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    std::ofstream(plain_) << "not a terminal\n";
    driver_ = module_.create();
    ASSERT_NE(driver_, nullptr) << ::dlerror();
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", driver_.get(),
                                                             [this](const Notification&) { ++posted_; });
  }
  void TearDown() override {
    token_.reset();
    driver_.reset();
  }

  void startSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serial", simName_, "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
  }
  // Starts the simulator, opens the driver on it and forgets what opening did.
  void openSim(std::vector<std::string> extra = {}) {
    startSim(std::move(extra));
    ASSERT_TRUE(driver_->openPort("sim-port"));
    slavePath_ = fs::read_symlink(link_).string();
    ASSERT_TRUE(sim_->sync().has_value());
    posted_ = 0;
    log_.clear();
  }
  // The simulator's transcript lines since the last look, without "line" lines.
  std::vector<std::string> simLines(const std::string& prefix = "") {
    std::vector<std::string> lines;
    for (auto& line : sim_->sync().value_or(std::vector<std::string>{"(simulator did not answer)"})) {
      if (line.starts_with(prefix) && !line.starts_with("line ")) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::int32_t> routing() const {
    std::vector<std::int32_t> states;
    for (std::int32_t output = 0; output < driver_->numberOfOutputs(); ++output) {
      states.push_back(driver_->outputState(output));
    }
    return states;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  fs::path plain_ = dir_ / "plain";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string() + ":" + plain_.string()};
  PluginModule module_;
  std::string simName_;
  std::unique_ptr<CMatrixZiridoer> driver_;
  std::unique_ptr<serialtest::RouterSim> sim_;
  std::string slavePath_;
  int posted_ = 0;
  ObserverToken token_;
  ConsoleLog::Capture log_;
};

// The headless program's REST API on a loopback port.
inline std::string restRequest(int port, const std::string& method, const std::string& path,
                               const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return test::httpExchange(port, request + "\r\n" + body);
}

// The 1-based "input" of every object in GET /outputs, in order.
inline std::vector<int> reportedInputs(int port) {
  const std::string answer = restRequest(port, "GET", "/outputs");
  std::vector<int> inputs;
  const std::string key = "\"input\": ";
  for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
    inputs.push_back(std::atoi(answer.c_str() + at + key.size()));
  }
  return inputs;
}

// Polls GET /outputs until it reports `expected`; false after a bound that only ends a hang.
inline bool eventuallyReports(int port, const std::vector<int>& expected) {
  for (int i = 0; i < 200; ++i) {
    if (reportedInputs(port) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace zirido::plugintest
