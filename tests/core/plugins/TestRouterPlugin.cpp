// A plug-in for the loader's tests: an 8 x 4 router that answers on the port named "good".
// Words after "good" in the port name change its behaviour for one test:
//   deferred=N   a switch asks for its refresh N ms later instead of at once
//   size=IxO     opening sets the counts to I inputs and O outputs (any integers)
//   throw        every operation that talks to the router throws
//   overlap      a switch waits a moment inside the driver and reports a second caller
// Variants built from this file (by compile definition) lack the factory, report another
// interface version, or make no driver.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/KitHost.hpp"

namespace {

class CTestRouter : public zirido::CMatrixZiridoer {
 public:
  CTestRouter() {
    _numberOfInputs = 8;
    _numberOfOutputs = 4;
  }
  ~CTestRouter() override {
    if (isOpen()) closePort();
    zirido::kit::logLine("Test router destroyed");
  }
  bool openPort(const std::string& portName) override {
    if (_isOpen) return false;
    std::istringstream words(portName);
    std::string word;
    words >> word;
    _isOpen = word == "good";
    if (!_isOpen) {
      zirido::kit::log("Test router cannot open port %@", portName);
      return false;
    }
    while (words >> word) {
      if (word.starts_with("deferred=")) deferMs_ = std::atoi(word.c_str() + 9);
      if (word.starts_with("size=")) {
        const auto x = word.find('x');
        _numberOfInputs = std::atoi(word.substr(5, x - 5).c_str());
        _numberOfOutputs = std::atoi(word.substr(x + 1).c_str());
      }
      if (word == "throw") throws_ = true;
      if (word == "overlap") overlap_ = true;
    }
    refresh();
    return true;
  }
  void closePort() override {
    _isOpen = false;
    zirido::kit::logLine("Test router closed its port");
  }
  void refresh() override {
    if (!_isOpen) return;
    if (throws_) throw std::runtime_error("test router refresh");
    _isConnected = true;
    postMatrixChanged();
  }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    if (!_isOpen) return false;
    if (throws_) throw std::runtime_error("test router switch");
    if (overlap_) waitForASecondCaller();
    _outputStates[static_cast<std::size_t>(output)] = input;
    ++switches_;  // plain on purpose: two callers at once are a race the sanitizer sees
    zirido::kit::log("Test router switched output %i to input %i at address %i", output, input, address());
    if (deferMs_ > 0) {
      if (!callLater(std::chrono::milliseconds(deferMs_), [this, output] {
            zirido::kit::log("Test router deferred refresh after output %i", output);
            refresh();
          })) {
        zirido::kit::logLine("Test router has no deferred calls");
      }
      return true;
    }
    refresh();
    return true;
  }

 private:
  // Stays inside the driver for a while; a second caller arriving meanwhile means the host
  // did not serialise the calls.
  void waitForASecondCaller() {
    const int inside = ++inside_;
    zirido::kit::log("Test router inside a switch (%i)", inside);
    if (inside > 1) zirido::kit::logLine("Test router entered twice");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (inside_ < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --inside_;
  }

  int deferMs_ = 0;
  bool throws_ = false;
  bool overlap_ = false;
  std::atomic<int> inside_{0};
  int switches_ = 0;
};

// Tells the tests when the module itself goes away.
__attribute__((destructor)) void unloaded() { zirido::kit::logLine("Test router module unloaded"); }

}  // namespace

#if defined(TEST_PLUGIN_VALID)
ZIRIDO_DEFINE_PLUGIN(CTestRouter)
#elif defined(TEST_PLUGIN_WRONG_VERSION)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) { return 999; }
extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver(
    const ZiridoHostServices*) {
  return new CTestRouter();
}
#elif defined(TEST_PLUGIN_NO_FACTORY)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) { return ZIRIDO_PLUGIN_API_VERSION; }
#elif defined(TEST_PLUGIN_NULL_FACTORY)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) { return ZIRIDO_PLUGIN_API_VERSION; }
extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver(
    const ZiridoHostServices*) {
  return nullptr;
}
#endif
